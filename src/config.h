#pragma once
// The one settings file of the program (config.json by default).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace cutledger {

/// One configured camera: the number the tally source reports and its name.
struct CameraConfig {
  int64_t ID = 0;
  std::string Name;

  bool operator==(const CameraConfig&) const = default;
};

/// What an ATEM source counts as on air (the "on_air" key): the program input
/// of its ME, with SuperSource boxes and a mix's incoming input ...
inline constexpr std::string_view kOnAirProgram = "program";
/// ... or every source the switcher's own tally shows on the program output:
/// also keys, downstream keys and cascaded MEs. Only with ME block 1.
inline constexpr std::string_view kOnAirVisible = "visible";

/// The whole configuration file, fields in file order.
struct Config {
  std::string Source;
  std::string AtemIP;
  int64_t MEBlock = 0;
  int64_t TslPort = 0;
  /// Absent means "never set" and is written as null; an empty list as [].
  std::optional<std::vector<CameraConfig>> Cameras;
  std::string ResetTime;
  std::string OutputDir;
  int64_t WebPort = 0;
  // Keys after the first format's, each written only for the source using it.
  /// What an ATEM source counts as on air: kOnAirProgram or kOnAirVisible.
  std::string OnAir{kOnAirProgram};
  std::string VmixHost;
  int64_t VmixPort = 0;
  std::string ObsHost;
  int64_t ObsPort = 0;
  /// Empty when OBS asks for none. Never logged or shown in clear.
  std::string ObsPassword;
  /// The address a TSL source listens on; empty: every interface.
  std::string TslBind;
  /// The addresses a TSL source takes tallies from; empty: any sender.
  std::vector<std::string> TslSenders;
  /// The address the web server listens on; empty: every interface.
  std::string WebBind;

  bool operator==(const Config&) const = default;
};

/// The output folder of a file that names none.
inline constexpr std::string_view kDefaultOutputDir = "./stats";

/// The name the setup wizard and the settings editor give the source choice
/// (the settings' names are in the settings table, settings.h).
inline constexpr std::string_view kSourceLabel = "Source";

// The rules for values typed by hand, which the settings table (settings.h)
// applies for the setup wizard and the settings editor. Each takes the value
// with white space already trimmed.

/// A port: a whole decimal number from 1 to 65535, else
/// "Must be a valid port (1-65535)".
Result<int64_t> CheckPort(std::string_view value);

/// An ME block: a whole decimal number of at least 1, else
/// "Must be a positive number".
Result<int64_t> CheckMEBlock(std::string_view value);

/// A camera ID: a whole decimal number of at least 0; "Camera ID is required"
/// when empty, else "Must be a non-negative number".
Result<int64_t> CheckCameraID(std::string_view value);

/// A daily reset time as stored: hours, a colon and minutes ("7:5", text after
/// the minutes ignored) within a day, written "07:05"; empty stays empty (no
/// reset). Else "Must be HH:MM format (e.g. 06:00)". `skipSpaces` allows
/// white space before the minutes.
Result<std::string> CheckResetTime(std::string_view value, bool skipSpaces);

/// An on-air rule: "program" or "visible", else "Must be program or visible".
Result<std::string> CheckOnAir(std::string_view value);

/// A listen address: a literal IPv4 or IPv6 address of this machine's, or
/// empty for every interface; else "Must be an IP address (e.g. 10.0.0.5) or
/// empty".
Result<std::string> CheckAddress(std::string_view value);

/// A list of sender addresses as typed: IP addresses separated by commas
/// and/or white space ("10.0.0.5, 10.0.0.6"); empty gives an empty list.
/// Else "Not an IP address: X".
Result<std::vector<std::string>> CheckAddressList(std::string_view value);

/// The rules that tie settings together: "visible" goes with ME block 1 only,
/// as the switcher's tally describes the main program output.
Result<void> CheckCombination(const Config& config);

/// The output folder for `value`: the default when it is empty.
std::string OutputDirOrDefault(std::string_view value);

/// Reads and checks the file at `path`, filling in defaults.
Result<Config> LoadConfig(const std::string& path);

/// Parses and checks the file's text as LoadConfig does after reading it.
Result<Config> DecodeConfig(std::string_view text);

/// The file's bytes for `config`: two-space JSON, no final line feed.
std::string EncodeConfig(const Config& config);

/// Writes `config` to `path`, replacing the file atomically. An existing
/// file keeps its permissions, owner and group, except that a file holding a
/// password (HoldsSecret) is closed to other users: one they could open is
/// made readable by its owner only (0644 becomes 0600), one already closed to
/// them keeps its group's access (0640 stays, so a service's group still reads
/// it); a new one is made 0600. A symbolic link is followed to its target.
Result<void> SaveConfig(const std::string& path, const Config& config);

/// The configuration the program runs with, shared by the interface (which
/// replaces it with every save) and the final save at exit. One lock guards
/// the record and every write of the file, so two writes never overlap.
class CurrentConfig {
 public:
  CurrentConfig(std::string path, Config config);

  /// Makes `config` current and writes it to the file. The record becomes
  /// current even when the write fails, so the next write carries it.
  Result<void> Save(const Config& config);
  /// Writes the current record to the file again.
  Result<void> SaveCurrent();
  Config Get() const;
  const std::string& Path() const { return path_; }

 private:
  mutable std::mutex mu_;
  const std::string path_;
  Config config_;
};

}  // namespace cutledger
