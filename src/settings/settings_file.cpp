/*
 * Moves settings between servidor.cfg and memory. Reading splits the bytes into at most thirteen
 * lines, leaves absent ones empty, and passes each through its table row into a Settings value.
 * Writing checks and joins all lines before it takes the folder's lock and replaces the file, so a
 * refused value leaves the disk untouched.
 */
#include "settings/settings_file.hpp"

#include <optional>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_fields.hpp"

namespace quenmar {

bool TextLineReader::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (done_) break;
    // The flag outlives the call, so a CR LF split between two pieces still ends one line. In "A",
    // CR, "B", CR, LF the first CR is dropped and the line is "AB".
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        lines_.push_back(std::move(current_));
        current_.clear();
        done_ = lines_.size() >= max_lines_;
        continue;
      }
    }
    if (c == '\x1A') {
      done_ = true;
    } else if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      lines_.push_back(std::move(current_));
      current_.clear();
      done_ = lines_.size() >= max_lines_;
    } else {
      current_ += c;
    }
  }
  return !done_;
}

// Call it once, after the last feed: it moves the collected lines out of the reader.
std::vector<std::string> TextLineReader::finish() {
  // The last line without a terminator still counts; an empty one changes
  // nothing, as lines past the data read as empty anyway.
  if (!current_.empty() && lines_.size() < max_lines_) lines_.push_back(std::move(current_));
  current_.clear();
  return std::move(lines_);
}

std::vector<std::string> read_text_lines(const std::string& path, std::size_t max_lines) {
  File in(path, FileOpen::read);
  TextLineReader reader(max_lines);
  read_pieces(in, [&reader](std::string_view piece) { return reader.feed(piece); });
  return reader.finish();
}

SettingsLines read_settings_lines(const std::string& path) {
  SettingsLines lines;
  auto read = read_text_lines(path, kSettingsLineCount);
  // The reader returns no more than kSettingsLineCount lines, which keeps this index inside the
  // array.
  for (std::size_t i = 0; i < read.size(); ++i) lines[i] = std::move(read[i]);
  return lines;
}

bool settings_file_exists(const std::string& path) {
  return file_exists(path);
}

std::string unscrambled_text(std::string_view line) {
  return from_cp1252(desembaralha(line));
}

Settings settings_from_lines(const SettingsLines& lines, Settings base) {
  // Whatever the table has no row for, such as Base or verificar_status, keeps the value it had in
  // `base`.
  Settings s = std::move(base);
  for (std::size_t i = 0; i < lines.size(); ++i)
    s.*kSettingsFields[i].value = loaded_text(kSettingsFields[i], lines[i]);
  return s;
}

Settings default_settings() {
  return settings_from_lines(SettingsLines{}, Settings{});
}

void write_settings_lines(const std::string& path, const SettingsLines& lines) {
  std::string data;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A stray line break would shift every later value to the wrong field, and byte 26 would hide
    // the rest from the reader. The explicit length 3 covers exactly these three bytes.
    if (lines[i].find_first_of(std::string_view("\r\n\x1A", 3)) != std::string::npos)
      throw std::invalid_argument("Valor inválido para " + std::string(kSettingsFields[i].name) +
                                  ": não pode conter quebra de linha nem o caractere Ctrl-Z.");
    data += lines[i];
    data += "\r\n";
  }
  // Every writer of the folder's settings takes turns, so a temporary seen
  // under the lock is one a killed writer left.
  std::optional<FolderLock> lock;
  // The optional lets the lock be taken inside the try yet stay held until the replacement below
  // is done. The rethrow names the settings file.
  try {
    lock.emplace(parent_folder(path));
  } catch (const std::system_error& e) {
    throw system_failure(e.code(), path);
  }
  replace_file(path, data);
}

}  // namespace quenmar
