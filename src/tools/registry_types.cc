// Writes the web client's declarations of the shell's commands and
// capabilities from the command registry, so that a command renamed or
// removed here fails the web client's type check. Run by the build:
//   registry_types OUT.d.ts
// The file is rewritten only when its text changes, so a rebuild of the shell
// alone does not make the web client's build run again.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/bridge_version.h"
#include "framework/command.h"
#include "lib/commands.h"
#include "shell/native_info.h"

namespace {

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string param_type(const fw::Param& param) {
  if (!param.ts.empty()) return std::string(param.ts);
  switch (param.type) {
    case fw::Type::String:
      return "string";
    case fw::Type::Boolean:
      return "boolean";
    case fw::Type::Integer:
    case fw::Type::Number:
      return "number";
    case fw::Type::Any:
      return "unknown";
  }
  return "unknown";
}

std::string args_type(const fw::Command& command) {
  auto params = command.params.list();
  if (params.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (const auto& p : params) {
    const bool optional = p.presence == fw::Presence::Optional;
    out += std::string(p.key) + (optional ? "?: " : ": ") + param_type(p) + (optional ? " | null" : "") + "; ";
  }
  return out + "}";
}

std::string declarations() {
  std::ostringstream out;
  out << "// The desktop shell's commands and capabilities, written by the shell's build\n"
         "// from its command registry. Do not edit: change the registry and rebuild.\n\n"
         "// Each command the page may call: the arguments it reads and what a success\n"
         "// answers (unknown: a record whose shape the page checks itself).\n"
         "export interface NativeCommands {\n";
  for (const fw::Command* command : lib::registry().rows()) {
    out << "  " << quoted(command->name) << ": { args: " << args_type(*command) << "; answer: " << command->answer
        << " };\n";
  }
  out << "}\n\n"
         "export type CommandName = keyof NativeCommands;\n"
         "export type CommandArgs<C extends CommandName> = NativeCommands[C]['args'];\n"
         "export type CommandAnswer<C extends CommandName> = NativeCommands[C]['answer'];\n\n"
         "// Every native feature a shell may list in its native info.\n"
         "export type Capability =";
  for (const auto& capability : shell::kCapabilities) out << "\n  | " << quoted(capability.name);
  out << ";\n\n"
         "// The command bridge this shell speaks.\n"
         "export type BridgeVersion = "
      << kBridgeVersion << ";\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: registry_types OUT.d.ts\n";
    return 2;
  }
  const std::string text = declarations();
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "registry_types: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
