/*
 * Reads the arguments once from left to right: an option is split into its name and an optional
 * "=" value, then handled as a boolean flag, a help request or the path option. An error or a help
 * request returns at once with the usage text in the message. Nothing is printed here; the caller
 * acts on the status.
 */
#include "config/command_line.h"

#include "log/format.h"

namespace robotsync {
namespace {

std::string Usage(const std::string& program) {
  return log::Sprintf(
      "Usage of %s:\n"
      "  -c file\n"
      "    \tset configuration file (default %q)\n"
      "  -check\n"
      "    \trun the start-up checks once, print one line each, and exit\n"
      "  -verify\n"
      "    \tcompare this robot's rows and map images with the cloud, print each "
      "difference, and exit\n"
      "  -version\n"
      "    \tprint the version and the build's commit, and exit\n",
      program, kDefaultConfigPath);
}

CommandLine Fail(const std::string& program, const std::string& error) {
  CommandLine cl;
  cl.status = CommandLine::Status::kError;
  cl.message = error + "\n" + Usage(program);
  return cl;
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // "---c" leaves "-c" here and "-=a" leaves "=a"; neither is a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + arg);
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" splits: "-c=a=b" gives the path "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "check" || name == "verify" || name == "version") {
      bool& flag = name == "check" ? cl.check : name == "verify" ? cl.verify : cl.version;
      if (!has_value || value == "true" || value == "1") {
        flag = true;
      } else if (value == "false" || value == "0") {
        flag = false;
      } else {
        return Fail(program, "invalid boolean value \"" + value + "\" for -" + name);
      }
      continue;
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        cl.status = CommandLine::Status::kHelp;
        cl.message = Usage(program);
        return cl;
      }
      return Fail(program, "flag provided but not defined: -" + name);
    }
    if (!has_value) {
      // The next argument is taken whatever it looks like, so "-c -x" sets the path "-x".
      if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -" + name);
      value = args[++i];
    }
    cl.config_path = value;
  }
  // Decided after the loop, so a later "-version=false" undoes "-version" and a later bad flag is
  // still an error.
  if (cl.version) cl.status = CommandLine::Status::kVersion;
  return cl;
}

}  // namespace robotsync
