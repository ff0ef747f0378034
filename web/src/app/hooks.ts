import { useEffect, useReducer } from 'preact/hooks';
import { subscribeLanguage } from './i18n';
import { subscribeSession } from './session';

// Re-render on language or session changes.
export function useAppState(): void {
  const [, dispatch] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const bump = () => dispatch(undefined);
    const a = subscribeLanguage(bump);
    const b = subscribeSession(bump);
    return () => {
      a();
      b();
    };
  }, []);
}
