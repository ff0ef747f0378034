// Calls into the desktop shell through the command bridge object that the
// shell's framework places in the page. Command names, their arguments and
// answers are the shell's own declarations, written by its build from its
// command registry: a command the shell renames or drops fails the type check.
import type { CommandAnswer, CommandArgs, CommandName } from '../../generated/native-registry';

export type { Capability, CommandAnswer, CommandArgs, CommandName } from '../../generated/native-registry';

export interface IpcBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __ORNIX_IPC__?: IpcBridge;
    __ORNIX_NATIVE__?: unknown;
    __ORNIX_NATIVE_OPEN_URL__?: () => void;
  }
}

// Commands without arguments may leave them out.
type ArgsParam<C extends CommandName> =
  Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

export function invoke<C extends CommandName>(cmd: C, ...rest: ArgsParam<C>): Promise<CommandAnswer<C>> {
  const bridge = window.__ORNIX_IPC__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error('native bridge unavailable'));
  }
  try {
    const args: Record<string, unknown> = rest[0] ?? {};
    return Promise.resolve(bridge.invoke(cmd, args)) as Promise<CommandAnswer<C>>;
  } catch (err) {
    return Promise.reject(err);
  }
}

// Commands reject with a plain English text; fetch and our own code reject
// with Error objects. Both end up in front of the user the same way.
export function errorMessage(err: unknown, fallback = ''): string {
  if (typeof err === 'string') return err || fallback;
  if (err instanceof Error) return err.message || fallback;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message || fallback;
  }
  return fallback;
}

// The shell did not take an address that was meant to leave the window; the
// message is the shell's own text.
export class OpenExternalError extends Error {
  constructor(message: string, options?: ErrorOptions) {
    super(message, options);
    this.name = 'OpenExternalError';
  }
}
