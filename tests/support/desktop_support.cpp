/*
 * Writes the two configuration files the desktop suites start from; the folder is joined straight
 * to the file name, so it must end in '/'.
 */
#include "support/desktop_support.hpp"

#include "platform/text.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_text.hpp"
#include "support/temp_dir.hpp"

namespace quenmar::test {

void write_desktop_cfg(const std::string& folder, const std::string& porta,
                       const std::string& usuario, const std::string& senha,
                       const std::string& printer) {
  SettingsLines l;
  // Text is converted to CP1252 before scrambling, so embaralha works on one byte per character;
  // the lines from l[4] on stay readable.
  l[0] = embaralha(to_cp1252(porta));
  // The dialog stores the user and the password in upper case.
  l[1] = embaralha(to_cp1252(upper_case(usuario)));
  l[2] = embaralha(to_cp1252(upper_case(senha)));
  l[3] = embaralha("0");
  l[4] = "1";
  l[5] = to_cp1252(printer);
  l[6] = "11";
  l[7] = "N";
  l[8] = "10";
  l[9] = "10";
  l[10] = "N";
  l[11] = "N";
  l[12] = "EPSON";
  write_settings_lines(folder + kSettingsFileName, l);
}

void write_sys_info(const std::string& folder) {
  write_file(folder + "SYS_INFO.INI", "DATABASE_PATH=/srv/dados/BASE.FDB\r\n");
}

}  // namespace quenmar::test
