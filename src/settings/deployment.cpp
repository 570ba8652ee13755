/*
 * Reads and rewrites the deployment INI file and checks the values taken from it. IniDocument
 * keeps the text as lines, and Deployment holds a parsed copy made in its constructor, which the
 * getters read without going back to the disk. Changes go through update, which locks the folder,
 * rereads the file, applies the change and replaces the file, so other programs' entries survive.
 * Values are checked, scrambled or hashed before update is called. The free parsing functions turn
 * single values into a code page or a server address.
 */
#include "settings/deployment.hpp"

#include <cerrno>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "settings/password_hash.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings.hpp"

namespace quenmar {

namespace {

// Section and key names: blanks around them do not count, nor the case of
// the letters A to Z.
bool same_name(std::string_view a, std::string_view b) {
  return iequals(trim_blanks(a), trim_blanks(b));
}

// The section name of a "[name]" line, or nothing.
std::optional<std::string> section_of(const std::string& line) {
  const std::string t = trim_blanks(line);
  // The size test comes first because front() and back() must not be called on an empty string.
  // "[]" counts as a section with an empty name.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return std::nullopt;
}

bool is_comment(const std::string& line) {
  const std::string t = trim_blanks(line);
  // Blank lines count as comments, which also keeps t[0] from being read on an empty text.
  return t.empty() || t[0] == ';' || t[0] == '#';
}

// "key=value" split at the first '='; the value is kept exactly.
bool split_entry(const std::string& line, std::string& key, std::string& value) {
  // Section lines are ruled out first, so "[a=b]" is a header and not an entry with the key "[a".
  if (is_comment(line) || section_of(line)) return false;
  const auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = trim_blanks(std::string_view(line).substr(0, eq));
  value = line.substr(eq + 1);
  return true;
}

// The file's text; empty when there is no file.
std::string read_whole(const std::string& path) {
  auto in = File::open_if_exists(path);
  return in ? read_all(*in) : std::string();
}

// Bytes from 0x80 up are refused whether char is signed or not: they compare either below 0x21 or
// above 0x7E.
bool valid_pc1_key(const std::string& key) {
  if (key.size() != 16) return false;
  for (const char c : key)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

// Splits at each '\n' and drops one '\r' before it, so a CRLF file is written back with plain LF.
// "a\nb" and "a\nb\n" both give two lines, as a final newline adds no empty line.
IniDocument IniDocument::parse(const std::string& text) {
  IniDocument doc;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    doc.lines_.push_back(std::move(line));
    start = end + 1;
  }
  return doc;
}

std::string IniDocument::text() const {
  std::string out;
  for (const auto& line : lines_) out += line + "\n";
  return out;
}

std::optional<std::string> IniDocument::get(const std::string& section,
                                            const std::string& key) const {
  // The loop runs on after a match so that the last entry wins, the same one that set replaces.
  std::optional<std::string> found;
  for (const auto& entry : entries(section)) {
    const auto eq = entry.find('=');  // keys hold no '=': the first one ends the key
    if (same_name(entry.substr(0, eq), key)) found = entry.substr(eq + 1);
  }
  return found;
}

// True for a section without entries too, which lets alias_params tell an empty alias from an
// unknown one.
bool IniDocument::has_section(const std::string& section) const {
  for (const auto& line : lines_)
    if (auto s = section_of(line); s && same_name(*s, section)) return true;
  return false;
}

// Sections that repeat a name are read as one, and lines before the first header belong to none.
// Keys come out trimmed, values untouched.
std::vector<std::string> IniDocument::entries(const std::string& section) const {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : lines_) {
    if (auto s = section_of(line)) {
      inside = same_name(*s, section);
      continue;
    }
    std::string k, v;
    if (inside && split_entry(line, k, v)) out.push_back(k + "=" + v);
  }
  return out;
}

void IniDocument::set(const std::string& section, const std::string& key,
                      const std::string& value) {
  const std::string entry = key + "=" + value;
  bool inside = false;
  std::optional<std::size_t> last_in_section, existing;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (auto s = section_of(lines_[i])) {
      inside = same_name(*s, section);
      // The header itself counts as a position, so a section without entries can still take a new
      // line right below it.
      if (inside) last_in_section = i;
      continue;
    }
    if (!inside) continue;
    std::string k, v;
    if (split_entry(lines_[i], k, v)) {
      last_in_section = i;
      if (same_name(k, key)) existing = i;
    }
  }
  if (existing) {
    lines_[*existing] = entry;
  } else if (last_in_section) {
    // The new entry goes right after the last one, ahead of blank lines or comments that close the
    // section. With the header at index 3 and entries at 4 and 5, it is inserted at 6.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*last_in_section) + 1, entry);
  } else {
    // A blank line sets the new section apart, unless the text is empty or already ends with one.
    if (!lines_.empty() && !trim_blanks(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + section + "]");
    lines_.push_back(entry);
  }
}

std::string generate_pc1_key() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string key;
  // Rejected bytes can leave a batch of 32 short of 16 letters, so new batches are drawn until the
  // key is full. Each letter stands for exactly four accepted byte values; 'b', for instance,
  // comes from 1, 53, 105 and 157.
  while (key.size() < 16) {
    unsigned char buf[32];
    random_bytes(buf, sizeof buf);
    for (std::size_t i = 0; i < sizeof buf && key.size() < 16; ++i)
      // 208 = 4 x 52: bytes above it would favour the first letters.
      if (buf[i] < 208) key += letters[buf[i] % 52];
  }
  return key;
}

Deployment::Deployment(std::string dir) : dir_(dir.empty() ? executable_dir() : std::move(dir)) {
  path_ = dir_ + kDeploymentFileName;
  doc_ = IniDocument::parse(read_whole(path_));
}

std::string Deployment::value(const std::string& section, const std::string& key) const {
  return doc_.get(section, key).value_or(std::string());
}

// The lock is taken before the reread, so nothing another lock holder wrote in between is lost.
// `change` returns false to leave the file as it is; doc_ then still holds the freshly read text.
template <class Change>
void Deployment::update(Change change) {
  // The lock takes the folder name without its trailing '/': "/opt/q/" becomes "/opt/q". A lone
  // "/" is kept, since cutting it would leave an empty name.
  const FolderLock lock(dir_.size() > 1 ? dir_.substr(0, dir_.size() - 1) : dir_);
  doc_ = IniDocument::parse(read_whole(path_));
  if (change(doc_)) replace_file(path_, doc_.text());
}

std::string Deployment::pc1_key() {
  auto stored = doc_.get("pc1", "key");
  // The usual case, a key already present, needs neither the lock nor a write.
  if (!stored || stored->empty()) {
    update([&](IniDocument& doc) {
      // Another program may have stored one since this one read the file.
      stored = doc.get("pc1", "key");
      if (stored && !stored->empty()) return false;
      stored = generate_pc1_key();
      doc.set("pc1", "key", *stored);
      return true;
    });
  }
  // Checked on every path, so a key edited by hand or stored by another program has to meet the
  // same rule as a generated one.
  if (!valid_pc1_key(*stored))
    throw std::runtime_error("Chave PC1 inválida em " + path_ +
                             ": use 16 caracteres ASCII visíveis (ou apague a linha para que uma "
                             "nova chave seja gerada).");
  return *stored;
}

std::size_t Deployment::request_memory_bytes() const {
  const std::string text = trim_blanks(value("servidor", "memoria_pedidos_mib"));
  if (text.empty()) return std::size_t{256} << 20;
  long long mib = 0;
  // The highest value allowed, 65536, has five digits. Signs, inner blanks and decimal points fail
  // the digit test below.
  bool ok = text.size() <= 5;
  for (const char c : text) {
    ok = ok && c >= '0' && c <= '9';
    mib = mib * 10 + (c - '0');
  }
  if (!ok || mib < 1 || mib > 65536)
    throw std::runtime_error("Valor inválido de memoria_pedidos_mib em " + path_ + ": \"" + text +
                             "\" (use um número inteiro de 1 a 65536, em MiB)");
  // Shifting by 20 turns MiB into bytes: 64 gives 67108864.
  return static_cast<std::size_t>(mib) << 20;
}

int parse_tabela_caracteres(std::string_view text) {
  const std::string t = trim_blanks(text);
  if (t.empty()) return 0;
  const auto page = parse_int<int>(t);
  // The sign is tested separately so that "+850" is refused even if the number parser accepts it.
  for (const int listed : kCharacterTables)
    if (page && *page == listed && !t.starts_with('+')) return listed;
  throw std::invalid_argument("Tabela de caracteres inválida: \"" + t +
                              "\" (use 1252, 850, 858, 860 ou 437, ou deixe vazio).");
}

int Deployment::tabela_caracteres() const {
  try {
    return parse_tabela_caracteres(value("impressao", "tabela_caracteres"));
  } catch (const std::invalid_argument& e) {
    // The exception type stays the same; only the file and section are added, so the user knows
    // where to correct the value.
    throw std::invalid_argument(std::string(e.what()) + " Em " + path_ + ", [impressao].");
  }
}

// A check refuses a value by throwing and accepts it by returning. The lambdas capture nothing, as
// they must to convert to plain function pointers. The array size also stands in the header's
// declaration, so a new entry changes both.
const std::array<DeploymentSetting, 2> kDeploymentSettings = {{
    {"verificar_status", "impressao",
     [](std::string_view v) {
       if (v != kFlagOn && v != kFlagOff)
         throw std::invalid_argument("Valor inválido para verificar_status: use S ou N.");
     }},
    {"tabela_caracteres", "impressao",
     [](std::string_view v) { parse_tabela_caracteres(v); }},
}};

// The name must match exactly, letter case included, unlike names inside the INI text. The pointer
// refers to a static table and stays valid.
const DeploymentSetting* find_deployment_setting(std::string_view name) {
  for (const auto& s : kDeploymentSettings)
    if (s.name == name) return &s;
  return nullptr;
}

void Deployment::set_setting(std::string_view name, const std::string& value) {
  const DeploymentSetting* setting = find_deployment_setting(name);
  if (!setting) throw std::out_of_range("Valor de implantação desconhecido: " + std::string(name));
  // A refused value throws here, before the lock is taken or the file read.
  setting->check(value);
  update([&](IniDocument& doc) {
    doc.set(std::string(setting->section), std::string(name), value);
    return true;
  });
}

// Both values go into one rewrite, so the file is not saved with a new user beside an old
// password.
void Deployment::set_mysql_login(const std::string& user, const std::string& password) {
  const std::string u = embaralha(to_cp1252(user));
  const std::string p = embaralha(to_cp1252(password));
  update([&](IniDocument& doc) {
    doc.set("mysql", "usuario", u);
    doc.set("mysql", "senha", p);
    return true;
  });
}

void Deployment::set_monitor_login(const std::string& user, const std::string& password) {
  if (user.empty()) throw std::invalid_argument("Informe o usuário de monitoramento.");
  // The cast matters where char is signed: the bytes of accented UTF-8 letters would be negative
  // and be taken for control characters.
  for (const char c : user)
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      throw std::invalid_argument(
          "O usuário de monitoramento não pode ter ':' nem caracteres de controle.");
  if (password.empty()) throw std::invalid_argument("Informe a senha de monitoramento.");
  // The slow hashing runs before update, so the folder lock is not held during it.
  const std::string hash = hash_password(password);
  update([&](IniDocument& doc) {
    doc.set("monitor", "usuario", user);
    doc.set("monitor", "senha_hash", hash);
    return true;
  });
}

std::vector<std::string> Deployment::alias_params(const std::string& alias) const {
  const std::string section = "alias:" + alias;
  // An unknown alias has to throw, because an empty list is a valid answer for a section without
  // parameters.
  if (!doc_.has_section(section))
    throw std::out_of_range("Alias de banco de dados desconhecido: " + alias);
  return doc_.entries(section);
}

// Splits the text into a host and a rest that is either empty or starts with ':', then reads the
// port from that rest. "[::1]:3307" gives host "::1" and rest ":3307"; "db:3307" gives "db" and
// the same rest.
MysqlServer parse_mysql_server(std::string_view text) {
  const std::string t = trim_blanks(text);
  const std::invalid_argument bad("Servidor MySQL inválido em [mysql] server: \"" + t +
                                  "\" (use HOST ou HOST:PORTA, com porta de 1 a 65535).");
  MysqlServer server;
  std::string_view rest;
  if (!t.empty() && t.front() == '[') {
    const auto close = t.find(']');
    if (close == std::string::npos) throw bad;
    server.host = t.substr(1, close - 1);
    rest = std::string_view(t).substr(close + 1);
    if (!rest.empty() && rest.front() != ':') throw bad;
  } else {
    const auto colon = t.find(':');
    // More than one colon: a bare IPv6 address.
    if (colon == std::string::npos || t.find(':', colon + 1) != std::string::npos) {
      server.host = t;
      return server;
    }
    server.host = t.substr(0, colon);
    rest = std::string_view(t).substr(colon);
  }
  // Without a port the struct's default of 3306 stays in force.
  if (rest.empty()) return server;
  const std::string_view digits = rest.substr(1);
  const auto port = digits.starts_with('+') ? std::nullopt : parse_int<int>(digits);
  if (server.host.empty() || !port || *port < 1 || *port > 65535) throw bad;
  server.port = *port;
  return server;
}

}  // namespace quenmar
