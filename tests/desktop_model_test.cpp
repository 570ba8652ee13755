// The desktop program's texts and rules that need no window: the command
// line, the application's title, the error box's full stop and the address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/main_window_model.hpp"
#include "platform/net_address.hpp"

using namespace quenmar;

namespace {

struct StartCase {
  std::vector<std::string> args;
  bool auto_start;
  int delay;
};

// Empty, but TEST_P and INSTANTIATE_TEST_SUITE_P find each other through this class's name.
class StartOptionsTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartOptionsTest, Parses) {
  const StartOptions o = parse_start_options(GetParam().args);
  EXPECT_EQ(o.auto_start, GetParam().auto_start);
  EXPECT_EQ(o.delay_seconds, GetParam().delay);
}

// The switch counts in either case but needs its slash. The second argument is read as the delay
// whatever the first one is, so "/x" "10" gives 10 without an automatic start; a third is ignored.
// Negative values pass unchanged, and 2147483647 is the largest an int holds.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartOptionsTest,
    ::testing::Values(StartCase{{}, false, 0}, StartCase{{"/a"}, true, 0},
                      StartCase{{"/A"}, true, 0}, StartCase{{"/a", "10"}, true, 10},
                      StartCase{{"/x", "10"}, false, 10}, StartCase{{"a"}, false, 0},
                      StartCase{{"/a", "0"}, true, 0}, StartCase{{"/a", "-5"}, true, -5},
                      StartCase{{"/a", "2147483647"}, true, 2147483647},
                      StartCase{{"/a", "3", "more"}, true, 3}));

TEST(StartOptions, ADelayThatIsNoWholeNumberIsAConversionError) {
  // An empty delay is not the same as none: it fails, while a lone "/a" gives 0. 2147483648 is one
  // more than an int can hold, and a leading blank is refused too.
  for (const std::string delay : {"dez", "", "1.5", "2147483648", " 10"}) {
    try {
      parse_start_options({"/a", delay});
      ADD_FAILURE() << delay;
    } catch (const std::invalid_argument& e) {
      // The argument is quoted exactly as given, blank included: " 10" stays " 10".
      EXPECT_EQ(std::string(e.what()), "'" + delay + "' is not a valid integer value");
    }
  }
}

// The name is cut at its first dot, so "quenmar.desk.top" leaves "quenmar". The first letter keeps
// its case, as that row shows, and the letters after it become lower case.
TEST(ApplicationTitle, FromTheFileName) {
  EXPECT_EQ(application_title("QuenmarDatasnapPrinter"), "Quenmardatasnapprinter");
  EXPECT_EQ(application_title("QuenmarDatasnapPrinter.exe"), "Quenmardatasnapprinter");
  EXPECT_EQ(application_title("quenmar.desk.top"), "quenmar");
  EXPECT_EQ(application_title(""), "");
}

// The last character decides by its code: above the full stop's 46 one is added, otherwise not.
// "0" is 48 and gets one; ")" is 41, "-" is 45 and the full stop itself is 46, so those texts stay
// as they are, as does an empty one.
TEST(ErrorReport, FullStopAfterACharacterAboveIt) {
  EXPECT_EQ(error_report_text("Digite apenas números"), "Digite apenas números.");
  EXPECT_EQ(error_report_text("porta 8080"), "porta 8080.");
  EXPECT_EQ(error_report_text("Já terminado."), "Já terminado.");
  EXPECT_EQ(error_report_text("Esta Porta não é válida! (0 ~ 65536)"),
            "Esta Porta não é válida! (0 ~ 65536)");
  EXPECT_EQ(error_report_text("fim -"), "fim -");
  EXPECT_EQ(error_report_text("ação"), "ação.");
  EXPECT_EQ(error_report_text(""), "");
}

// The list's order decides, not the interface's name: with wlan0 first, its address wins. Entries
// without an IPv4 address or not up are passed over, and so is dummy0, whose address is in the
// loopback range though its loopback flag is off.
TEST(MachineAddress, FirstNonLoopbackIpv4InTheSystemsOrder) {
  const InterfaceAddress lo{"lo", "127.0.0.1", true, true};
  const InterfaceAddress v6{"eth0", "", true, false};
  const InterfaceAddress down{"eth1", "10.1.1.1", false, false};
  const InterfaceAddress eth0{"eth0", "192.0.2.2", true, false};
  const InterfaceAddress wlan{"wlan0", "198.51.100.7", true, false};
  const InterfaceAddress odd_loop{"dummy0", "127.0.1.1", true, false};
  EXPECT_EQ(first_ipv4({lo, v6, down, eth0, wlan}), "192.0.2.2");
  EXPECT_EQ(first_ipv4({wlan, eth0}), "198.51.100.7");
  EXPECT_EQ(first_ipv4({odd_loop, lo}), "");
  EXPECT_EQ(first_ipv4({}), "");
  // The machine's own: one of its interfaces' addresses, or none.
  const std::string mine = first_ipv4_address();
  // The address differs between machines, so it is checked against the same choice made from the
  // interface list; "" on both sides is accepted.
  EXPECT_EQ(mine, first_ipv4(interface_addresses()));
}

}  // namespace

namespace {

// Records the message boxes the model asks for.
struct RecordingPrompts final : MainWindowPrompts {
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  // Answers yes without keeping the question, so nothing waits for a user.
  bool ask_yes_no(const std::string&, const std::string&) override { return true; }
  std::vector<std::string> messages;
};

// A server whose test receipt completes when the test says so.
struct ReceiptServer final : ServerControl {
  bool started() const override { return false; }
  void stop() override {}
  void start() override {}
  void print_test_receipt(std::function<void(std::string)> done) override {
    // Kept and not called, which leaves the job under way until the test calls it with a status.
    // The state in between can then be checked.
    pending.push_back(std::move(done));
  }
  void reprint_last(std::function<void(std::string)> done) override {
    reprints.push_back(std::move(done));
  }
  // Two lists, so a test can tell which of the two requests the model made.
  std::vector<std::function<void(std::string)>> pending, reprints;
};

}  // namespace

TEST(MainWindowModel, ReprintOfTheLastJobFromTheTrayMenu) {
  SettingsHolder holder(nullptr, nullptr, "./");
  RecordingPrompts prompts;
  MainWindowModel model(holder, prompts);
  std::vector<std::string> results;
  const auto record = [&results](std::string status) { results.push_back(std::move(status)); };

  // With no server set, the callback runs within the click itself, so the result is there on the
  // next line.
  model.ReimprimirUltimo1Click(record);
  EXPECT_EQ(results, std::vector<std::string>{"Erro: Reimpressão indisponível."});
  // The click only delivers the status; the caller has to pass it on to reprint_done. For an error
  // that returns false and shows a message box, for a success it returns true and sets the
  // balloon's text.
  EXPECT_FALSE(model.reprint_done(results.back()));
  EXPECT_EQ(prompts.messages,
            std::vector<std::string>{"Reimpressão: Erro: Reimpressão indisponível."});

  ReceiptServer server;
  model.set_server(&server);
  model.ReimprimirUltimo1Click(record);
  // The menu item is off from the click until reprint_done, so a job that is never reported as
  // done would leave it off.
  EXPECT_FALSE(model.ReimprimirUltimo1_enabled);
  model.ReimprimirUltimo1Click(record);  // while one is under way: nothing more
  // Fatal, because the next line indexes the list. A size of 1 after two clicks shows that the
  // second was dropped.
  ASSERT_EQ(server.reprints.size(), 1u);
  server.reprints[0]("Realizada com sucesso.");
  EXPECT_TRUE(model.reprint_done(results.back()));
  EXPECT_TRUE(model.ReimprimirUltimo1_enabled);
  EXPECT_EQ(model.balloon_text, "Reimpressão: Realizada com sucesso.");

  model.ReimprimirUltimo1Click(record);
  // Index 1 exists only if reprint_done let the next click through to the server.
  server.reprints[1]("Erro: Nenhum trabalho no diário ainda.");
  EXPECT_FALSE(model.reprint_done(results.back()));
  EXPECT_EQ(prompts.messages.back(), "Reimpressão: Erro: Nenhum trabalho no diário ainda.");
  EXPECT_TRUE(server.pending.empty()) << "no test receipt";
}

TEST(MainWindowModel, TestReceiptFromTheTrayMenu) {
  SettingsHolder holder(nullptr, nullptr, "./");
  RecordingPrompts prompts;
  MainWindowModel model(holder, prompts);
  std::vector<std::string> results;
  const auto record = [&results](std::string status) { results.push_back(std::move(status)); };

  // Without a server behind the window: an "Erro: " text at once.
  model.ImprimirTeste1Click(record);
  EXPECT_EQ(results, std::vector<std::string>{"Erro: Impressão de teste indisponível."});
  EXPECT_FALSE(model.test_receipt_done(results.back()));
  EXPECT_EQ(prompts.messages,
            std::vector<std::string>{"Impressão de teste: Erro: Impressão de teste indisponível."});

  ReceiptServer server;
  model.set_server(&server);
  model.ImprimirTeste1Click(record);
  // The test receipt has its own enabled flag and goes to the server's `pending` list, but follows
  // the same steps as the reprint.
  EXPECT_FALSE(model.ImprimirTeste1_enabled);
  model.ImprimirTeste1Click(record);  // while one is under way: nothing more
  ASSERT_EQ(server.pending.size(), 1u);
  server.pending[0]("Realizada com sucesso.");
  EXPECT_TRUE(model.test_receipt_done(results.back()));
  EXPECT_TRUE(model.ImprimirTeste1_enabled);
  EXPECT_EQ(model.balloon_text, "Impressão de teste: Realizada com sucesso.");
  // Still the one message from the click without a server: a success speaks through the balloon
  // and opens no box.
  EXPECT_EQ(prompts.messages.size(), 1u);

  model.ImprimirTeste1Click(record);
  ASSERT_EQ(server.pending.size(), 2u);
  server.pending[1]("Erro: Tempo esgotado (tcp://10.0.0.9:9100)");
  EXPECT_FALSE(model.test_receipt_done(results.back()));
  EXPECT_TRUE(model.ImprimirTeste1_enabled);
  EXPECT_EQ(prompts.messages.back(), "Impressão de teste: Erro: Tempo esgotado (tcp://10.0.0.9:9100)");
  // A failure leaves the balloon's text from the earlier success untouched, so test_receipt_done's
  // result has to decide whether the balloon is shown.
  EXPECT_EQ(model.balloon_text, "Impressão de teste: Realizada com sucesso.");
}
