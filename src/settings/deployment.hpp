#pragma once
// implantacao.ini, the deployment file beside the executable: the TCP
// transport's PC1 key, the database connections' defined values, the stored
// MySQL login (scrambled), the monitoring login (its password hashed) and
// the database aliases.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace quenmar {

inline constexpr const char* kDeploymentFileName = "implantacao.ini";

// An INI text kept line by line, so a rewrite changes only what it sets.
class IniDocument {
 public:
  static IniDocument parse(const std::string& text);
  std::string text() const;

  // The value behind "key=" in `section` (names compared without letter
  // case); the last one wins. Everything after the '=' is the value.
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  // Replaces the key's line, or adds it at the end of its section (the
  // section at the end of the text when missing).
  void set(const std::string& section, const std::string& key, const std::string& value);
  // The "name=value" lines of every section named `section`, in order.
  std::vector<std::string> entries(const std::string& section) const;
  bool has_section(const std::string& section) const;

 private:
  std::vector<std::string> lines_;
};

class Deployment {
 public:
  // Reads `dir` + "implantacao.ini" (`dir` with a trailing '/'; empty means
  // the executable's folder). A missing file holds no values; a file that
  // cannot be read throws std::system_error.
  explicit Deployment(std::string dir = {});

  const std::string& path() const { return path_; }

  // The PC1 key of the TCP transport. When the file has none, 16 random
  // letters are generated, stored (owner-only) and returned. Throws
  // std::runtime_error when the stored key is not 16 visible ASCII characters.
  std::string pc1_key();

  // The bytes the server's connections together may hold for requests not
  // yet answered: "[servidor] memoria_pedidos_mib", in MiB, 256 when
  // missing. Throws std::runtime_error for a value that is not a whole
  // number from 1 to 65536.
  std::size_t request_memory_bytes() const;

  // The Firebird connection's defined values (in force while Base is empty).
  std::string firebird_database() const { return value("firebird", "database"); }
  std::string firebird_user() const { return value("firebird", "user"); }
  std::string firebird_password() const { return value("firebird", "password"); }
  // The MySQL connection's defined values.
  std::string mysql_server() const { return value("mysql", "server"); }
  std::string mysql_database() const { return value("mysql", "database"); }

  // [impressao] verificar_status: exactly "S" turns the printer's status
  // check before each raw job on.
  bool verificar_status() const { return flag_on(value("impressao", "verificar_status")); }

  // [impressao] tabela_caracteres: the printer's character table, 0 when
  // empty or missing. Throws std::invalid_argument for any other value than
  // the pages of kCharacterTables.
  int tabela_caracteres() const;

  // Stores one of kDeploymentSettings after its check (std::invalid_argument
  // for a value it refuses, std::out_of_range for an unknown name).
  void set_setting(std::string_view name, const std::string& value);

  // The MySQL login, scrambled as stored (desembaralha undoes it).
  std::string usuarioMySQL() const { return value("mysql", "usuario"); }
  std::string senhaMySQL() const { return value("mysql", "senha"); }
  // Scrambles and stores the MySQL login.
  void set_mysql_login(const std::string& user, const std::string& password);

  // The read-only monitoring login ([monitor]): its user, and the salted
  // hash of its password (password_hash.hpp), both empty when none is set.
  std::string monitor_user() const { return value("monitor", "usuario"); }
  std::string monitor_password_hash() const { return value("monitor", "senha_hash"); }
  // Stores the monitoring login, the password only as its hash. Throws
  // std::invalid_argument for an empty user or password, or a user with ':'
  // or a control character (HTTP Basic could not carry it).
  void set_monitor_login(const std::string& user, const std::string& password);

  // The parameter lines ("NAME=value") of the database alias `alias` (section
  // "[alias:NAME]", name compared without letter case). Throws
  // std::out_of_range when no such alias exists.
  std::vector<std::string> alias_params(const std::string& alias) const;

  std::string value(const std::string& section, const std::string& key) const;

 private:
  // Rereads the file, applies `change` and writes it back, under a lock on
  // the folder so that two programs never write at once.
  template <class Change>
  void update(Change change);

  std::string dir_;
  std::string path_;
  IniDocument doc_;
};

// The code pages a receipt printer's character table may be set to.
inline constexpr std::array<int, 5> kCharacterTables = {1252, 850, 858, 860, 437};

// A tabela_caracteres text (blanks around ignored): 0 for an empty one, the
// page for one of kCharacterTables. Throws std::invalid_argument otherwise.
int parse_tabela_caracteres(std::string_view text);

// The deployment's values that quenmar-config shows and sets.
struct DeploymentSetting {
  std::string_view name;  // the key, as quenmar-config names it
  std::string_view section;
  void (*check)(std::string_view value);  // throws std::invalid_argument
};
extern const std::array<DeploymentSetting, 2> kDeploymentSettings;
const DeploymentSetting* find_deployment_setting(std::string_view name);

// A key of 16 letters a-z A-Z from the system's cryptographic generator.
std::string generate_pc1_key();

// The MySQL server as "[mysql] server" names it.
struct MysqlServer {
  std::string host;
  int port = 3306;
};

// Reads HOST or HOST:PORT ("[ADDRESS]:PORT" for an IPv6 address, which may
// also stand bare, without a port); blanks around are ignored, no port
// gives 3306. Throws std::invalid_argument for a port outside 1..65535 or a
// port without a host. An empty text gives an empty host.
MysqlServer parse_mysql_server(std::string_view text);

}  // namespace quenmar
