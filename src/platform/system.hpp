// The system pieces shared by the local API, the service host, installation, the Explorer menu,
// the tray helper and the update: hidden console tools and elevation (ChildTools), the registry
// (Registry) and the fixed install locations (Locations), and the per-user start entry.
//
// The interfaces are reached through the Platform (platform.hpp: tools, registry, locations); each
// build's layer implements them (the native build's registry is a MemoryRegistry of each platform
// object's own). The rules around them (command-line quoting, the PowerShell encoding, value-type
// rules, port parsing, the location formulas) are portable code in platform/*.cpp, the same in both
// builds and what the tests check; path cleaning and joining are base/path.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::sys {

// ---- child tools --------------------------------------------------------------------------------

// What a finished child tool left: its standard output and standard error together, with leading
// and trailing white space removed, and an error when it could not be started or ended with a
// non-zero status. That error's text is "<program>: exit status N: <output>" (or "<program>: cannot
// start: <reason>"), so it already carries the output: log it alone, without appending `output`.
struct RunResult {
  std::string output;
  Error error;
  // The exit status; -1 when the tool never ran.
  int exitCode = -1;
};

// Child tools and the system actions of installation and the shell. One implementation per build
// (win32: real processes, elevation and the shell; headless: real processes from argument vectors,
// no elevation, no other program instances). Every method may be called from any thread.
class ChildTools {
 public:
  virtual ~ChildTools() = default;

  // Starts `program` with `args`, hidden (no console window), waits for it and collects its
  // output. Every argument reaches the tool as one separate argument (quoted by the Windows
  // command-line rules on Windows, an argument vector natively); nothing is pasted into a shell. A
  // bare tool name ("sc.exe") is looked up in the Windows system folders before PATH, never in the
  // current folder.
  //
  // cmd.exe is the one tool that reads its command line by its own rules (& | < > ^ % are commands
  // to it even when an argument is quoted by the usual rules): give it only fixed text and paths
  // that the program itself made. Blocks until the tool ends.
  virtual RunResult run(const std::string& program, const std::vector<std::string>& args) = 0;

  // Starts `program` with `args` hidden, the same way as run(), without waiting for it.
  virtual Error startDetached(const std::string& program, const std::vector<std::string>& args) = 0;

  // Starts `program` hidden without waiting, with `commandLine` as its whole command line exactly
  // as given (program name first). For cmd.exe, which reads its command line by its own rules;
  // give it only fixed text and paths that the program itself made. Windows only: natively an error.
  virtual Error startDetachedCommandLine(const std::string& program, const std::string& commandLine) = 0;

  // Starts `program` with `args` as a program the user sees (its windows shown as it chooses),
  // without waiting for it: the way a new version of this program is started after an update.
  virtual Error startProgram(const std::string& program, const std::vector<std::string>& args) = 0;

  // Runs `script` through "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass
  // -EncodedCommand <base64 of the UTF-16LE script>", hidden, waiting for it (through run()).
  Error powershell(const std::string& script);

  // Starts `file` elevated (verb "runas") with `parameters` and returns its exit code after waiting
  // without a time limit; -1 when the user declines or no process came of it. The native build has
  // no elevation and always gives -1.
  virtual int runElevatedFile(const std::string& file, const std::string& parameters) = 0;
  // The same for the running program file.
  virtual int runElevated(const std::string& parameters) = 0;

  // Ends every other running "Tarnlink.exe" and "Tarnlink.exe.old*" (taskkill /F), sparing this
  // process and its parent; results are ignored. Then waits 700 ms for them to go, and ends itself
  // those that taskkill left running (a taskkill that cannot filter, as Wine's, ends none). Windows
  // only: the native build has no such processes and returns at once.
  virtual void killOtherInstances() = 0;

  // Copies `source` over `destination` through destination + ".tmp": the copy is written and
  // closed, then renamed over the destination, retrying up to 15 times 400 ms apart while the
  // destination is held open. After the last failure (or a failed copy) the ".tmp" file is removed
  // and the error returned.
  virtual Error copyFile(const std::string& source, const std::string& destination) = 0;

  // Tells the shell that file associations changed (SHChangeNotify with SHCNE_ASSOCCHANGED), so
  // Explorer reads a rewritten context menu at once. Nothing natively.
  virtual void notifyAssociationsChanged() = 0;

  // True when the process runs with administrator rights (IsUserAnAdmin); natively, as root.
  virtual bool isUserAnAdmin() = 0;
};

// ---- the system itself --------------------------------------------------------------------------

struct OsVersion {
  uint32_t major = 0, minor = 0, build = 0;
};

// ---- portable pieces behind the wrappers (also what the tests check) ----------------------------

// One argument quoted by the Windows command-line rules (CommandLineToArgvW / the C runtime), so
// that it parses back to exactly `arg`. Arguments holding characters that cmd.exe treats as
// commands (& | < > ^ %) are quoted as well, which keeps them literal for both parsers.
std::string quoteArg(std::string_view arg);
// The program and its arguments as one command line, each quoted by quoteArg.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);
// A command line read back by the same rules (CommandLineToArgvW): the program name (up to the next
// quote, or blank when it does not start with one), then the arguments.
std::vector<std::string> splitCommandLine(std::string_view line);

// Standard base64 of the script's UTF-16LE bytes, as -EncodedCommand expects.
std::string encodePowerShell(std::string_view script);
// The argument list powershell() passes to "powershell.exe".
std::vector<std::string> powershellArgs(std::string_view script);
// One text as a single-quoted PowerShell string: wrapped in ', every ' inside doubled.
std::string psQuote(std::string_view text);

// The arguments for "taskkill.exe" that end the image `image` except the two process ids.
std::vector<std::string> taskkillArgs(const std::string& image, uint32_t selfPid, uint32_t parentPid);
// The image names killOtherInstances ends: "Tarnlink.exe" and "Tarnlink.exe.old*".
std::vector<std::string> otherInstanceImages();
// Whether a running process's image name is one of those (letter case ignored, "*" any ending).
bool isOtherInstanceImage(std::string_view image);

// The copy-then-rename of copyFile with its retry policy as parameters.
Error copyFileWithRetry(const std::string& source, const std::string& destination, int attempts,
                        std::chrono::milliseconds pause);

// UTF-8 <-> UTF-16LE bytes (invalid UTF-8 becomes U+FFFD; unpaired surrogates likewise).
std::string utf16leBytes(std::string_view utf8);
std::string utf8FromUtf16le(std::string_view bytes);

// ---- registry -----------------------------------------------------------------------------------

enum class RegRoot { CurrentUser, LocalMachine };

// The value types, with their Windows numbers.
enum class RegType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD (little-endian)
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD (little-endian)
};

// One value as the registry stores it: its type and its raw bytes (strings as UTF-16LE with their
// terminating zero, numbers little-endian).
struct RegValue {
  RegType type = RegType::None;
  std::string data;

  static RegValue string(std::string_view utf8);
  static RegValue expandString(std::string_view utf8);
  static RegValue dword(uint32_t v);
  static RegValue qword(uint64_t v);
  static RegValue binary(std::string_view bytes);
  bool operator==(const RegValue&) const = default;
};

// Key paths are backslash-separated below a root ("Software\\Tarnlink") and, like value names,
// compared ignoring letter case. The empty value name is the key's default value.
class Registry {
 public:
  virtual ~Registry() = default;
  // The value, or nullopt when the key or the value is missing or cannot be read.
  virtual std::optional<RegValue> getValue(RegRoot root, std::string_view key, std::string_view name) = 0;
  // Creates the key (and any missing parent) if needed and sets the value.
  virtual Error setValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& v) = 0;
  // Creates the key (and any missing parent) if needed.
  virtual Error createKey(RegRoot root, std::string_view key) = 0;
  virtual bool keyExists(RegRoot root, std::string_view key) = 0;
  virtual Error deleteValue(RegRoot root, std::string_view key, std::string_view name) = 0;
  // Deletes the key with all its sub-keys and values.
  virtual Error deleteTree(RegRoot root, std::string_view key) = 0;
};

// A registry of our own with the same value types, in memory, or kept in the file "registry.json"
// in `folder` (read now, rewritten after every change) when a folder is given. Thread-safe.
std::unique_ptr<Registry> makeMemoryRegistry(std::optional<std::string> folder = std::nullopt);

// The text of a value by the reading rules: REG_SZ and REG_EXPAND_SZ give their text up to the
// first zero with surrounding white space removed (variables are not expanded); REG_DWORD gives its
// number in decimal; a value smaller than 1 or larger than 65,536 bytes, or of any other type, "".
std::string regValueText(const RegValue& v);

// A value's text by regValueText; "" for anything missing. Never fails.
std::string regReadString(Registry& reg, RegRoot root, std::string_view key, std::string_view name);

// Sets a REG_SZ value under HKEY_LOCAL_MACHINE, creating the key; failures are ignored.
void regWriteHKLM(Registry& reg, std::string_view key, std::string_view name, std::string_view text);

// The port in "Port" of "Software\\Tarnlink" (HKEY_LOCAL_MACHINE): 12950 when it is missing, not a
// decimal number, or outside 1 to 65535.
int registryPort(Registry& reg);
// The same rule on a text already read.
int parseRegistryPort(std::string_view text);

// The system's version where the native build keeps it, as Windows does: the numbers
// "CurrentMajorVersionNumber" (DWORD), "CurrentMinorVersionNumber" (DWORD) and "CurrentBuildNumber"
// (text) of HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion"; 0 where one is
// missing or not a number.
OsVersion osVersionIn(Registry& reg);

// An opened key under HKEY_CURRENT_USER (from regOpen).
struct RegKey {
  Registry* reg = nullptr;
  std::string path;
};
// Creates or opens `key` under HKEY_CURRENT_USER for writing.
Result<RegKey> regOpen(Registry& reg, std::string_view key);
// Sets a REG_SZ value in an opened key.
Error regSetString(const RegKey& key, std::string_view name, std::string_view text);
// Deletes a value / a whole key under HKEY_CURRENT_USER, ignoring failures.
void regDeleteValue(Registry& reg, std::string_view key, std::string_view name);
void regDeleteTree(Registry& reg, std::string_view key);

// The per-user start entry: value "Tarnlink" in "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
// under HKEY_CURRENT_USER, data "\"<program file>\" --background". Off deletes it (failures
// ignored); on returns the write's error.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Tarnlink";
Error setAutoStart(Registry& reg, bool on, const std::string& programFile);
// The data of the start entry for a program file.
std::string autoStartCommand(const std::string& programFile);

// ---- fixed locations ----------------------------------------------------------------------------

// The folder variables that the fixed locations are made from.
struct FolderVariables {
  std::string programW6432, programFiles;  // %ProgramW6432%, %ProgramFiles%
  std::string localAppData, appData;       // %LOCALAPPDATA%, %APPDATA%
  std::string programData;                 // %ProgramData%
};
// The folder variables of the process environment as they are now ("" for an unset one).
FolderVariables folderVariablesFromEnvironment();

// The fixed folders and files of an installation, joined with "\\" on Windows and "/" in the
// native build, and cleaned.
struct InstallPaths {
  std::string serviceInstallDir;  // %ProgramW6432% (or %ProgramFiles% when that is empty) \ Tarnlink
  std::string serviceExe;         // serviceInstallDir \ Tarnlink.exe
  std::string installDir;         // %LOCALAPPDATA% \ Programs \ Tarnlink: an earlier per-user installation
  std::string installedExe;       // installDir \ Tarnlink.exe
  std::string startMenuShortcut;  // %APPDATA% \ Microsoft\Windows\Start Menu\Programs \ Tarnlink.lnk
  std::string allUsersShortcut;   // %ProgramData% \ ...\Start Menu\Programs \ Tarnlink.lnk: made by installation
};
InstallPaths installPathsFrom(const FolderVariables& v);

// What the desktop around the program offers its user, so that the dashboard names only what
// exists on this system.
struct DesktopOffers {
  bool startAtSignIn = false;  // a per-user start entry starts the program at sign-in
  bool startMenu = false;      // the program is started (again) from the Start menu
  bool sendMenu = false;       // the file manager's context menu sends files to another PC
  bool operator==(const DesktopOffers&) const = default;
};

// Where this program is installed and what it runs as. One implementation per build; both read the
// folder variables at the time of each call and share the formulas of installPathsFrom.
class Locations {
 public:
  virtual ~Locations() = default;
  virtual FolderVariables folderVariables() = 0;
  // The running program file (UTF-8).
  virtual std::string programFile() = 0;
  // Whether this build installs itself as the service (Windows). The native node never offers it
  // and always runs as it is started.
  virtual bool offersInstallation() = 0;
  // What this system offers around the program (start entry, Start menu, send menu).
  virtual DesktopOffers desktopOffers() = 0;
  // The folder of the user's application data: %APPDATA%, or when that is unset or empty the
  // system's own (the roaming application data folder on Windows; $XDG_CONFIG_HOME or ~/.config
  // natively); empty when unknown. Read from the process's environment at each call.
  virtual std::string appDataFolder();
  // The machine's data folder, where the service keeps its settings: %ProgramData%\Tarnlink, and
  // when the variable is empty C:\ProgramData\Tarnlink on Windows, /var/lib/tarnlink natively. Read
  // from the process's environment at each call; not created.
  virtual std::string machineDataDir() = 0;

  // programFile() as the program knows itself: during an update swap the running file carries the
  // name "<name>.exe.old"; then the path is cut right after its ".exe" (withoutOldSuffix,
  // base/path.hpp).
  std::string currentProgramFile();
  // installPathsFrom(folderVariables()).
  InstallPaths paths();
  std::string serviceExe();
  // True when programFile() is the per-user installedExe (paths cleaned, letter case ignored).
  bool installed();
};

}  // namespace tarnlink::sys
