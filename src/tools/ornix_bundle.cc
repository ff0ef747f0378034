// ornix-bundle, the publisher's tool for web builds: its commands, their
// options and their help. What each command does lives in bundle_*.cc.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/bundle_tool.h"

namespace {

using bundle_tool::Args;

// One option of a command. An empty value marks a flag that takes no argument. run checks required
// options only after every argument is parsed.
struct Option {
  std::string_view name;
  std::string_view value;  // what the value is; empty for a flag
  bool required = false;
};

// One row of the dispatch table. run calls the command only after the options, the required
// options and the positional count have passed. positional is used only in messages.
struct Command {
  std::string_view name;
  std::vector<Option> options;
  // min_positional and max_positional are an inclusive range. verify allows 0 to 2 and chooses its
  // mode itself.
  std::size_t min_positional = 0;
  std::size_t max_positional = 0;
  std::string_view positional;  // what the positional arguments are, for messages
  int (*run)(const Args&) = nullptr;
  std::string (*help)() = nullptr;
};

// Printed for top-level help, and on standard error after a missing or unknown command.
std::string tool_help() {
  return "ornix-bundle: the publisher's tool for ORNIX Chat web builds.\n"
         "\n"
         "Usage: ornix-bundle COMMAND [ARGUMENTS] [OPTIONS]\n"
         "\n"
         "Commands:\n"
         "  keygen   create a signing key and print its public key\n"
         "  pubkey   print the public key of a signing key\n"
         "  pack     pack and sign a web build for the update origin\n"
         "  verify   check a packed build, or what an update origin serves, as a shell would\n"
         "  resign   renew the expiry (or change the rollout) of a manifest without repacking\n"
         "\n"
         "\"ornix-bundle COMMAND --help\" describes a command and its options. The README's\n"
         "\"Publishing web builds\" walks through a release.\n";
}

// Help for keygen. It describes what keygen does but does not enforce it.
std::string keygen_help() {
  return "Usage: ornix-bundle keygen --out KEYFILE\n"
         "\n"
         "Creates an Ed25519 signing key in KEYFILE (PEM, readable by its owner only; an\n"
         "existing file is never replaced) and prints its public key in base64: the value\n"
         "shells are built with (ORNIX_MANIFEST_PUBLIC_KEY). Keep KEYFILE secret and\n"
         "outside every build folder.\n"
         "\n"
         "Options:\n"
         "  --out KEYFILE   the file to create\n";
}

std::string pubkey_help() {
  return "Usage: ornix-bundle pubkey KEYFILE\n"
         "\n"
         "Prints the public key (base64) of the signing key in KEYFILE, and its key id on\n"
         "standard error.\n";
}

// default_origin() is added to the text each time it is called, so the printed default is always
// the one the tool was built with.
std::string pack_help() {
  return "Usage: ornix-bundle pack BUILD_DIR --key KEYFILE --url URL --out DIR [options]\n"
         "\n"
         "Packs the web build in BUILD_DIR (index.html and native-build.json with build,\n"
         "version and minBridge) into DIR/web-<build>.tar.gz and writes its signed manifest,\n"
         "DIR/web-bundle.json. Upload the archive to URL first, then the manifest to\n"
         "<update origin>/native/web-bundle.json.\n"
         "\n"
         "Options:\n"
         "  --key KEYFILE      the signing key (ornix-bundle keygen); never inside BUILD_DIR\n"
         "  --url URL          where the archive will be served: an absolute URL, or a\n"
         "                     reference resolved against the update origin (--origin), such\n"
         "                     as /native/web-1234.tar.gz; either way on that origin and\n"
         "                     under its path\n"
         "  --out DIR          where to write the archive and the manifest; outside BUILD_DIR\n"
         "  --origin URL       the update origin the shells use, which --url is resolved\n"
         "                     against (default: " +
         bundle_tool::default_origin() +
         ", the one this tool was built with)\n"
         "  --expires WHEN     when the manifest stops being good: an RFC 3339 time\n"
         "                     (2030-01-31T00:00:00Z), days (30d) or hours (12h) from now, or\n"
         "                     never (default: 30d); renew it with ornix-bundle resign\n"
         "  --rollout PERCENT  offer the build to this share of installations, 1 to 100\n"
         "                     (default: 100); raise it later with ornix-bundle resign\n"
         "  --no-root-check    pack an index.html without an element whose id is \"root\",\n"
         "                     for a build that reports its first render itself\n"
         "                     (native_web_ready); shells reject a build that never does\n"
         "\n"
         "Left out of the archive, and named: version-control metadata (.git, .hg, .svn,\n"
         ".bzr, CVS, _darcs) and environment files (.env, .env.*). Refused, and named:\n"
         "private keys, links that leave BUILD_DIR or lead nowhere, anything that is not a\n"
         "file or a folder, a build number that DIR already holds with other content or\n"
         "that is older than the one DIR offers, and an archive any shell would refuse.\n"
         "Links within BUILD_DIR are followed.\n";
}

// The exit statuses listed here describe what verify returns through kOk, kNothingToTake, fail and
// usage_error. Keep the two in step.
std::string verify_help() {
  return "Usage: ornix-bundle verify [options] web-bundle.json ARCHIVE\n"
         "       ornix-bundle verify --origin URL [options]\n"
         "\n"
         "With the two files: runs what a shell runs on them, through the shell's own code\n"
         "(signature, expiry, the decision on the offer, the archive's URL against the update\n"
         "origin, its size and digest, unpacking, native-build.json and index.html). With\n"
         "--origin as well, it asks the origin which build it publishes now, and refuses a\n"
         "build that is older, or the same number with another archive.\n"
         "\n"
         "Without files, the live dry run: fetches <URL>/native/web-bundle.json and the\n"
         "archive it names exactly as a shell does, unpacks it into a temporary folder, and\n"
         "says what a shell serving build --current would do.\n"
         "\n"
         "Options:\n"
         "  --key KEYS     the public keys the shells are built with, base64, separated by\n"
         "                 commas (default: the keys this tool was built with)\n"
         "  --public-key KEYS  the same as --key\n"
         "  --origin URL   the update origin (default for the files: " +
         bundle_tool::default_origin() +
         ")\n"
         "  --current N    the build a shell serves now (default: 0, a shell without one)\n"
         "\n"
         "Exit status: 0 a shell would stage the build; 3 a shell would take nothing (the\n"
         "reason is printed); 1 a shell's update check would fail (its error is printed);\n"
         "2 wrong usage.\n";
}

// Help for resign. --expires defaults to 30d, while --rollout stays unchanged unless given.
std::string resign_help() {
  return "Usage: ornix-bundle resign web-bundle.json --key KEYFILE [options]\n"
         "\n"
         "Signs a packed manifest again with a new expiry (and, with --rollout, a new share\n"
         "of installations) without repacking: the build, its archive and its URL stay.\n"
         "Its present signature must verify under KEYFILE's public key or a --trust key.\n"
         "Upload the result to <update origin>/native/web-bundle.json.\n"
         "\n"
         "Options:\n"
         "  --key KEYFILE      the signing key\n"
         "  --expires WHEN     as for pack (default: 30d)\n"
         "  --rollout PERCENT  a new share of installations, 1 to 100 (default: unchanged)\n"
         "  --trust KEYS       public keys the present signature may be made with besides\n"
         "                     KEYFILE's, such as the key before a rotation (default: the\n"
         "                     keys this tool was built with)\n"
         "  --out FILE         where to write the renewed manifest (default: in place)\n";
}

// A function-local static, built on first use and shared after that. main takes the first row
// whose name matches, so names must be distinct. Each row's options are the only ones run accepts
// for that command.
const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands{
      {"keygen", {{"out", "KEYFILE", true}}, 0, 0, "", bundle_tool::keygen, keygen_help},
      {"pubkey", {}, 1, 1, "KEYFILE", bundle_tool::pubkey, pubkey_help},
      {"pack",
       {{"key", "KEYFILE", true},
        {"url", "URL", true},
        {"out", "DIR", true},
        {"origin", "URL"},
        {"expires", "WHEN"},
        {"rollout", "PERCENT"},
        {"no-root-check", ""}},
       1,
       1,
       "BUILD_DIR",
       bundle_tool::pack,
       pack_help},
      {"verify",
       {{"key", "KEYS"}, {"public-key", "KEYS"}, {"origin", "URL"}, {"current", "N"}},
       0,
       2,
       "web-bundle.json ARCHIVE",
       bundle_tool::verify,
       verify_help},
      {"resign",
       {{"key", "KEYFILE", true}, {"expires", "WHEN"}, {"rollout", "PERCENT"}, {"trust", "KEYS"}, {"out", "FILE"}},
       1,
       1,
       "web-bundle.json",
       bundle_tool::resign,
       resign_help},
  };
  // Returns the same table on every call, so the command objects outlive the call.
  return kCommands;
}

// argv[0] is the program and argv[1] the command, so arguments start at index 2.
int run(const Command& command, int argc, char** argv) {
  Args args;
  // The first pass lets --help or -h anywhere win, even after an invalid option. For example,
  // "pack --bogus --help" prints pack's help and returns kOk.
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << command.help();
      return bundle_tool::kOk;
    }
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Anything not starting with "--" is positional, including single-dash words such as "-x". A
    // bare "--" becomes an option with an empty name and is refused as unknown.
    if (!a.starts_with("--")) {
      args.positional.emplace_back(a);
      continue;
    }
    std::string_view name = a.substr(2);
    std::optional<std::string_view> inline_value;
    // Splits at the first '=' only, so "--out=a=b" sets out to "a=b", and "--out=" sets an empty
    // value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto option = std::ranges::find(command.options, name, &Option::name);
    if (option == command.options.end())
      return bundle_tool::usage_error("unknown option --" + std::string(name) + " for " + std::string(command.name),
                                      command.name);
    // A repeat is refused in either form, such as "--key a --key=b". values and flags share one
    // namespace of names.
    if (args.values.contains(name) || args.flags.contains(name))
      return bundle_tool::usage_error("--" + std::string(name) + " is given twice", command.name);
    if (option->value.empty()) {
      // A flag written with "=" is refused, even as "--no-root-check=".
      if (inline_value) return bundle_tool::usage_error("--" + std::string(name) + " takes no value", command.name);
      args.flags.emplace(name);
      continue;
    }
    // Without "=", the next argument is taken as the value, even when it starts with "--": "--out
    // --key" sets out to "--key".
    if (!inline_value) {
      if (i + 1 >= argc)
        return bundle_tool::usage_error(
            "--" + std::string(name) + " needs a value (" + std::string(option->value) + ")", command.name);
      // Advances i so that the consumed value is not parsed again as an argument.
      inline_value = argv[++i];
    }
    args.values.emplace(name, *inline_value);
  }
  // Only options with a value can be required, since this looks in values and never in flags.
  for (const auto& option : command.options) {
    if (option.required && !args.values.contains(option.name))
      return bundle_tool::usage_error(
          std::string(command.name) + " needs --" + std::string(option.name) + " " + std::string(option.value),
          command.name);
  }
  // For example, "pubkey a b" gives "pubkey takes KEYFILE; got a b", and "keygen x" gives "keygen
  // takes no file names; got x".
  if (args.positional.size() < command.min_positional || args.positional.size() > command.max_positional) {
    std::string got;
    for (const auto& p : args.positional) got += " " + p;
    return bundle_tool::usage_error(std::string(command.name) +
                                        (command.max_positional == 0 ? std::string(" takes no file names")
                                                                     : " takes " + std::string(command.positional)) +
                                        (got.empty() ? std::string() : "; got" + got),
                                    command.name);
  }
  return command.run(args);
}

}  // namespace

int main(int argc, char** argv) {
  // With no command the name is empty. It matches no row, so the "a command is missing" message is
  // shown.
  const std::string_view name = argc >= 2 ? argv[1] : "";
  // "help" works as a command word as well as the two flags.
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << tool_help();
    return bundle_tool::kOk;
  }
  for (const auto& command : commands()) {
    if (command.name == name) return run(command, argc, argv);
  }
  // Unknown or missing commands go to standard error with the general help, and main returns
  // kUsage.
  std::cerr << (name.empty() ? std::string("ornix-bundle: a command is missing\n")
                             : "ornix-bundle: unknown command " + std::string(name) + "\n")
            << tool_help();
  return bundle_tool::kUsage;
}
