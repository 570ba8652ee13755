// quenmar-config end to end: the built program on a temporary folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/text.hpp"
#include "settings/deployment.hpp"
#include "settings/password_hash.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_file.hpp"
#include "support/owner_only.hpp"
#include "support/temp_dir.hpp"

using namespace quenmar;
using quenmar::test::read_file;
using quenmar::test::TempDir;
using quenmar::test::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs quenmar-config with `args`; `file_size_limit` > 0 caps the size of any
// file it writes (a full disk that even root cannot ignore).
Outcome quenmar_config(const std::vector<std::string>& args, const std::string& input = {},
                       rlim_t file_size_limit = 0) {
  const std::string exe = std::string(QUENMAR_BIN_DIR) + "/quenmar-config";
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  Outcome r;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class QuenmarConfigTest : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args, const std::string& input = {}, rlim_t limit = 0) {
    args.insert(args.begin(), {"--dir", dir_.path().string()});
    return quenmar_config(args, input, limit);
  }
  std::string cfg() const { return read_file(dir_.file("servidor.cfg")); }
  TempDir dir_;
};

}  // namespace

TEST_F(QuenmarConfigTest, SetThenShow) {
  Outcome r =
      run({"set", "Porta=8211", "Usuario=demo", "Senha=demo", "vimpressora= /tmp/recibo.prn ",
           "condensa=S", "corta=S", "vtipo_impressora=EPSON", "Minimizar=True"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(quenmar::test::owner_only(dir_.file("servidor.cfg")));
  EXPECT_EQ(cfg().find("8211"), std::string::npos);
  EXPECT_EQ(cfg().find("DEMO"), std::string::npos);

  r = run({"show"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Porta=8211\nUsuario=DEMO\nSenha=****\nMinimizar=-1\nop_impr=1\n"
            "vimpressora=/tmp/recibo.prn\nfonte_tam=11\nnegrito=N\nmesquerda=10\nmsuperior=10\n"
            "condensa=S\ncorta=S\nvtipo_impressora=EPSON\n");

  // Fields not named keep their values; the password line keeps its bytes.
  const std::string password_line = read_settings_lines(dir_.file("servidor.cfg"))[2];
  r = run({"set", "op_impr=2", "fonte_tam=14", "mesquerda=0", "msuperior=999", "negrito=S"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_settings_lines(dir_.file("servidor.cfg"))[2], password_line);
  EXPECT_EQ(run({"show"}).out,
            "Porta=8211\nUsuario=DEMO\nSenha=****\nMinimizar=-1\nop_impr=2\n"
            "vimpressora=/tmp/recibo.prn\nfonte_tam=14\nnegrito=S\nmesquerda=0\nmsuperior=999\n"
            "condensa=S\ncorta=S\nvtipo_impressora=EPSON\n");
}

TEST_F(QuenmarConfigTest, WithoutAFileStartsFromTheDialogsInitialValues) {
  ASSERT_EQ(run({"set", "Usuario=u"}).status, 0);
  EXPECT_EQ(run({"show"}).out,
            "Porta=211\nUsuario=U\nSenha=\nMinimizar=0\nop_impr=1\nvimpressora=\nfonte_tam=11\n"
            "negrito=N\nmesquerda=10\nmsuperior=10\ncondensa=N\ncorta=N\nvtipo_impressora=\n");
}

TEST_F(QuenmarConfigTest, RefusesValuesAsTheDialogDoesAndKeepsTheFile) {
  ASSERT_EQ(run({"set", "Usuario=u", "Senha=p"}).status, 0);
  const std::string before = cfg();
  const std::pair<std::string, std::string> rows[] = {
      {"Porta=21a", "Digite apenas números"},
      {"Porta=0", "Esta Porta não é válida! (0 ~ 65536)"},
      {"Porta=65537", "Esta Porta não é válida! (0 ~ 65536)"},
      {"Porta=", "'' is not a valid integer value"},
      {"Minimizar=talvez", "'talvez' is not a valid boolean value"},
      {"fonte_tam=2", "fonte_tam"},
      {"fonte_tam=x", "'x' is not a valid integer value"},
      {"mesquerda=1000", "mesquerda"},
      {"negrito=s", "negrito"},
      {"corta=SIM", "corta"},
      {"op_impr=3", "op_impr"},
      {"vimpressora=a\nb", "quebra de linha"},
      {"vimpressora=tcp://balcao:99999",
       "Endereço de impressora de rede inválido: "
       "\"tcp://balcao:99999\" (a porta deve ser de 1 a 65535"},
      {"Cor=azul", "Campo desconhecido: Cor"},
      {"Porta", "CAMPO=VALOR"},
  };
  for (const auto& [arg, message] : rows) {
    // A valid field before the bad one must not be written either.
    const Outcome r = run({"set", "Porta=300", arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_THAT(r.out, HasSubstr(message)) << arg;
    EXPECT_EQ(cfg(), before) << arg;
  }
  EXPECT_EQ(run({"set", "Porta=65536"}).status, 0);
  // The network form, in thermal mode.
  ASSERT_EQ(run({"set", "vimpressora=tcp://[::1]:9100"}).status, 0);
  EXPECT_THAT(run({"show"}).out, HasSubstr("\nvimpressora=tcp://[::1]:9100\n"));
}

TEST_F(QuenmarConfigTest, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_EQ(run({"set", "Usuario=caixa", "Senha=segredo", "vimpressora=/dev/usb/lp0"}).status, 0);
  const std::string before = cfg();
  const Outcome r = run({"set", "Porta=9999"}, {}, 16);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr(dir_.file("servidor.cfg")));
  EXPECT_EQ(cfg(), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
      << "the temporary file was left behind";
}

TEST_F(QuenmarConfigTest, ShowWithoutAFileHelpAndUsage) {
  Outcome r = run({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("não encontrado"));
  r = quenmar_config({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("quenmar-config [--dir PASTA] set CAMPO=VALOR..."));
  EXPECT_EQ(quenmar_config({}).status, 2);
  EXPECT_EQ(run({"apagar"}).status, 2);
}

TEST_F(QuenmarConfigTest, ReadsThePasswordFromStandardInput) {
  const Outcome r = run({"set", "Usuario=u", "Senha"}, "s3gredo\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(desembaralha(read_settings_lines(dir_.file("servidor.cfg"))[2]), "S3GREDO");
}

TEST_F(QuenmarConfigTest, StoresTheMysqlLoginScrambled) {
  const Outcome r = run({"mysql-login", "leitor"}, "s3nha\n");
  ASSERT_EQ(r.status, 0) << r.out;
  Deployment d(dir_.path().string() + "/");
  EXPECT_EQ(desembaralha(d.usuarioMySQL()), "leitor");
  EXPECT_EQ(desembaralha(d.senhaMySQL()), "s3nha");
  EXPECT_EQ(read_file(d.path()).find("s3nha"), std::string::npos);
}

// The monitoring login: the password from standard input, stored only as
// its hash; show names the user and never shows the hash.
TEST_F(QuenmarConfigTest, StoresTheMonitoringPasswordOnlyAsAHash) {
  ASSERT_EQ(run({"set", "Usuario=u", "Senha=s"}).status, 0);
  const Outcome r = run({"monitor-login", "prometheus"}, "olho-vivo\n");
  ASSERT_EQ(r.status, 0) << r.out;
  Deployment d(dir_.path().string() + "/");
  EXPECT_EQ(d.monitor_user(), "prometheus");
  EXPECT_TRUE(verify_password("olho-vivo", d.monitor_password_hash()));
  EXPECT_EQ(read_file(d.path()).find("olho-vivo"), std::string::npos);

  const Outcome shown = run({"show"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("monitor-login=prometheus\n"));
  EXPECT_EQ(shown.out.find("pbkdf2"), std::string::npos) << shown.out;

  const Outcome refused = run({"monitor-login", "a:b"}, "x\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("não pode ter ':'"));
  EXPECT_EQ(run({"monitor-login"}).status, 1);
}

// A settings file kept elsewhere behind a link at its name, as a package
// keeps them in its service's folder: each writer writes the file itself.
TEST_F(QuenmarConfigTest, FilesBehindLinksAreWrittenWhereTheLinksPoint) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = dir_.path() / "estado";
  fs::create_directory(elsewhere);
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string written;  // a text the new file holds
  } rows[] = {
      {"servidor.cfg",
       {"set", "Usuario=u", "Senha=p", "vimpressora=/dev/usb/lp9"},
       "",
       "/dev/usb/lp9"},
      {"implantacao.ini", {"mysql-login", "leitor"}, "s3nha\n", "usuario="},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string target = (elsewhere / r.name).string();
    write_file(target, "antigo\r\n");
    fs::create_symlink("estado/" + r.name, dir_.file(r.name));
    // A file of the service's user and group stays theirs.
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 7), 0);
    }
    const Outcome out = run(r.args, r.input);
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_TRUE(fs::is_symlink(dir_.file(r.name)));
    EXPECT_THAT(read_file(target), HasSubstr(r.written));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 7u);
    }
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), {}),
              static_cast<long>(&r - rows + 1))
        << "a temporary was left beside the target";
  }
  EXPECT_THAT(run({"show"}).out, HasSubstr("vimpressora=/dev/usb/lp9\n"));
}

// A file whose line 4 is no Boolean text, or whose line 7 holds a number too
// large, stops the dialog's filling; the tool writes what the dialog would
// write, and says which fields went back to their initial values.
TEST_F(QuenmarConfigTest, RepairsAFileWhoseFillingStops) {
  struct Row {
    const char* name;
    std::size_t line;  // 1-based
    std::string bytes;
    std::string warning;
    std::string shown;  // after the repair
  } rows[] = {
      {"line 4", 4, embaralha(to_cp1252("talvez")),
       "a partir de Minimizar ('talvez' is not a valid boolean value); gravados com o valor "
       "inicial: Minimizar, op_impr, fonte_tam, mesquerda, msuperior, negrito, condensa, "
       "vtipo_impressora, vimpressora.",
       "Porta=300\nUsuario=DEMO\nSenha=****\nMinimizar=0\nop_impr=1\nvimpressora=\n"
       "fonte_tam=11\nnegrito=N\nmesquerda=10\nmsuperior=10\ncondensa=N\ncorta=S\n"
       "vtipo_impressora=\n"},
      {"line 7", 7, "99999999999",
       "a partir de fonte_tam ('99999999999' is not a valid integer value); gravados com o "
       "valor inicial: fonte_tam, mesquerda, msuperior, negrito, condensa, vtipo_impressora, "
       "vimpressora.",
       "Porta=300\nUsuario=DEMO\nSenha=****\nMinimizar=-1\nop_impr=2\nvimpressora=\n"
       "fonte_tam=11\nnegrito=N\nmesquerda=10\nmsuperior=10\ncondensa=N\ncorta=S\n"
       "vtipo_impressora=\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(run({"set", "Porta=8211", "Usuario=demo", "Senha=demo", "Minimizar=-1", "op_impr=2",
                   "vimpressora=/tmp/recibo.prn", "fonte_tam=14", "mesquerda=5", "msuperior=6",
                   "negrito=S", "condensa=S", "corta=N", "vtipo_impressora=EPSON"})
                  .status,
              0);
    SettingsLines lines = read_settings_lines(dir_.file("servidor.cfg"));
    lines[r.line - 1] = r.bytes;
    std::string data;
    for (const auto& l : lines) data += l + "\r\n";
    write_file(dir_.file("servidor.cfg"), data);

    // Fields named on the command line are not reported as reset.
    const Outcome out = run({"set", "Porta=300", "corta=S"});
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_THAT(out.out, HasSubstr(r.warning));
    EXPECT_EQ(run({"show"}).out, r.shown);
    EXPECT_EQ(desembaralha(read_settings_lines(dir_.file("servidor.cfg"))[2]), "DEMO");
  }
}

TEST_F(QuenmarConfigTest, PrintingValuesGoToTheDeploymentFile) {
  // Only deployment values: servidor.cfg is not written.
  Outcome r = run({"set", "tabela_caracteres=850", "verificar_status=S"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Gravado: " + dir_.file("implantacao.ini") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("servidor.cfg")));
  EXPECT_EQ(read_file(dir_.file("implantacao.ini")),
            "[impressao]\ntabela_caracteres=850\nverificar_status=S\n");

  // With fields of servidor.cfg: both files; show lists the values set.
  r = run({"set", "Porta=8211", "Usuario=demo", "Senha=demo", "tabela_caracteres=860"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = run({"show"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, EndsWith("\nverificar_status=S\ntabela_caracteres=860\n"));

  // A value refused is named, and neither file changes.
  const std::string cfg = read_file(dir_.file("servidor.cfg"));
  const std::string ini = read_file(dir_.file("implantacao.ini"));
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"set", "tabela_caracteres=1251"},
       "quenmar-config: Tabela de caracteres inválida: \"1251\" (use 1252, 850, 858, 860 ou 437, "
       "ou deixe vazio).\n"},
      {{"set", "Porta=9000", "verificar_status=sim"},
       "quenmar-config: Valor inválido para verificar_status: use S ou N.\n"},
      {{"set", "tabela_caracteres"}, "quenmar-config: Esperado CAMPO=VALOR: tabela_caracteres\n"},
  };
  for (const auto& [args, message] : refused) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
  }
  EXPECT_EQ(read_file(dir_.file("servidor.cfg")), cfg);
  EXPECT_EQ(read_file(dir_.file("implantacao.ini")), ini);
}
