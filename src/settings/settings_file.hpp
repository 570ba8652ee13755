#pragma once
// servidor.cfg: thirteen Windows-1252 lines, the first four scrambled
// (settings_fields.hpp tells them line by line).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace quenmar {

inline constexpr const char* kSettingsFileName = "servidor.cfg";
inline constexpr std::size_t kSettingsLineCount = 13;

// The file's lines as bytes, in file order (the first four still scrambled).
using SettingsLines = std::array<std::string, kSettingsLineCount>;

// Splits text-file bytes into lines: a line ends at LF or CR LF, a CR not
// followed by LF is dropped, byte 26 ends the data. Stops after `max_lines`.
class TextLineReader {
 public:
  explicit TextLineReader(std::size_t max_lines) : max_lines_(max_lines) {}
  // Feeds more bytes; false once no more are wanted (enough lines or byte 26).
  bool feed(std::string_view bytes);
  // Ends the data; returns the lines read (the last one without terminator).
  std::vector<std::string> finish();

 private:
  std::size_t max_lines_;
  std::vector<std::string> lines_;
  std::string current_;
  bool pending_cr_ = false;
  bool done_ = false;
};

// Reads the first `max_lines` lines of a text file; lines past the end of the
// data are missing from the result. Throws std::system_error on I/O errors.
std::vector<std::string> read_text_lines(const std::string& path, std::size_t max_lines);

// Reads servidor.cfg's thirteen lines; lines past the data are empty.
SettingsLines read_settings_lines(const std::string& path);

// True when `path` names something other than a folder.
bool settings_file_exists(const std::string& path);

// The fields as the loader leaves them (loaded_text of each line). Fields
// not in the file (Base, Destino, Fiscal) come from `base`.
Settings settings_from_lines(const SettingsLines& lines, Settings base);

// The text of an unscrambled line (Windows-1252 bytes to UTF-8).
std::string unscrambled_text(std::string_view line);

// Writes the thirteen lines, each ended by CR LF, replacing servidor.cfg
// safely. Throws std::invalid_argument when a line holds LF, CR or byte 26.
void write_settings_lines(const std::string& path, const SettingsLines& lines);

}  // namespace quenmar
