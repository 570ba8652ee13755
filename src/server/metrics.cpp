/*
 * Counts finished print jobs and renders them, together with figures read from other parts of the
 * server, as one metrics text. A job arrives at job_ended(), which the callback made by
 * counted_job() calls, carrying its labels as a JobKind index; text() rebuilds the same index from
 * the label tables to find each counter again. The tables, the enums and the index arithmetic must
 * therefore agree. The counters are separate relaxed atomics, so a reading taken while jobs end
 * may hold one job's count without its duration.
 */
#include "server/metrics.hpp"

#include <charconv>
#include <cmath>

#include "platform/process.hpp"
#include "printing/print_engine.hpp"
#include "protocol/call_outcome.hpp"
#include "protocol/http/rest_sessions.hpp"
#include "server/guess_throttle.hpp"
#include "server/listener.hpp"

namespace quenmar {
namespace {

// Indexed by the JobTransport value, as kMethodLabels is by JobMethod: a new enumerator needs its
// text at the same position here and a row or column in kTakes.
constexpr std::string_view kTransportLabels[kJobTransports] = {"HTTP", "TCP", "local"};
constexpr std::string_view kMethodLabels[kJobMethods] = {"print_texto", "updateprint_json",
                                                         "reimprimir", "teste"};
// Positions 0 and 1 follow JobKind's lowest bit, which is 1 for graphic jobs.
constexpr std::string_view kModeLabels[2] = {"termica", "grafica"};
constexpr std::string_view kOutcomeLabels[2] = {"sucesso", "erro"};

// The methods each transport takes: the remote methods over the network,
// the reprint and the test receipt also from the HTTP routes and the tray.
constexpr bool kTakes[kJobTransports][kJobMethods] = {
    {true, true, true, true}, {true, true, false, false}, {false, false, true, true}};

// text() writes one sample for each state listed here, so a state left out would show the printer
// with no sample at 1.
constexpr PrinterState kStates[] = {PrinterState::ready,     PrinterState::paper_near_end,
                                    PrinterState::paper_end, PrinterState::cover_open,
                                    PrinterState::error,     PrinterState::offline,
                                    PrinterState::unknown};

// Lines of the text format, one metric family after another.
class Writer {
 public:
  // Goes once before the samples of its family. The help text is written as it stands, so it must
  // hold no line feed or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // `labels` already written as name="value",... (escaped), or empty.
  void sample(std::string_view name, std::string_view labels, double value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    number(value);
    out_ += '\n';
  }
  void number(double v) {
    // std::to_chars would write "inf", while the histogram's last bound must read "+Inf".
    if (std::isinf(v)) {
      out_ += v > 0 ? "+Inf" : "-Inf";
      return;
    }
    // The shortest text that reads back as the same double fits in 32 characters, and the locale
    // plays no part: 0.025 stays "0.025" and 1000000 becomes "1e+06".
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out_.append(buffer, end);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + prometheus_label_value(value) + "\"";
}

std::string number_text(double v) {
  Writer w;
  w.number(v);
  return w.take();
}

}  // namespace

JobTransport job_transport(std::string_view transport) {
  if (transport == "HTTP") return JobTransport::http;
  if (transport == "TCP") return JobTransport::tcp;
  return JobTransport::local;
}

std::function<void(std::string)> counted_job(ServerMetrics* metrics, JobKind kind,
                                             std::function<void(std::string)> done) {
  if (!metrics) return done;
  // The clock starts when this wrapper is made, so make it right as the job is asked for. It keeps
  // the bare `metrics` pointer, which must stay valid until the job ends.
  return [metrics, kind, asked = ServerMetrics::Clock::now(),
          done = std::move(done)](std::string status) {
    // Reads the outcome before `status` is moved on to `done`.
    metrics->job_ended(kind, outcome_of(status) == CallOutcome::ok,
                       ServerMetrics::Clock::now() - asked);
    if (done) done(std::move(status));
  };
}

std::string prometheus_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b.
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void ServerMetrics::job_ended(JobKind kind, bool ok, Clock::duration took) noexcept {
  // There are 3 * 4 * 2 = 24 kinds but a byte reaches 255; an index past the arrays is dropped
  // without counting.
  if (kind.index >= kKinds) return;
  jobs_[kind.index][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const double seconds = static_cast<double>(us) / 1e6;
  // Finds the first bound not below the duration: 0.03 s passes 0.005, 0.01 and 0.025 and stops at
  // index 3 (0.05). A duration equal to a bound belongs to it, as `le` means. Past 120 s the index
  // is 14, the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < kJobDurationBuckets.size() && seconds > kJobDurationBuckets[bucket]) ++bucket;
  // The graphic flag is the index's lowest bit: TCP, updateprint_json, graphic packs to (1 * 4 +
  // 1) * 2 + 1 = 11, and 11 % 2 = 1.
  const std::size_t mode = kind.index % 2;
  duration_buckets_[mode][bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0; cast to unsigned it would wrap to a huge sum.
  duration_sum_us_[mode].fetch_add(static_cast<std::uint64_t>(us < 0 ? 0 : us),
                                   std::memory_order_relaxed);
}

std::string ServerMetrics::text(const MetricsSources& sources) const {
  Writer w;
  const auto load = [](const std::atomic<std::uint64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };

  w.family("quenmar_jobs_total", "counter",
           "Trabalhos de impressão terminados, por transporte, método, modo e resultado.");
  for (std::size_t t = 0; t < kJobTransports; ++t)
    for (std::size_t m = 0; m < kJobMethods; ++m) {
      // Skips the pairs marked false, which leaves 8 pairs and 32 samples. The rest are written
      // even at zero, so each series is there before its first job.
      if (!kTakes[t][m]) continue;
      for (std::size_t mode = 0; mode < 2; ++mode) {
        const JobKind kind(static_cast<JobTransport>(t), static_cast<JobMethod>(m), mode == 1);
        for (std::size_t o = 0; o < 2; ++o)
          w.sample("quenmar_jobs_total",
                   label("transporte", kTransportLabels[t]) + "," +
                       label("metodo", kMethodLabels[m]) + "," + label("modo", kModeLabels[mode]) +
                       "," + label("resultado", kOutcomeLabels[o]),
                   load(jobs_[kind.index][o]));
      }
    }

  w.family("quenmar_job_duration_seconds", "histogram",
           "Duração dos trabalhos de impressão, do pedido à resposta, por modo.");
  for (std::size_t mode = 0; mode < 2; ++mode) {
    const std::string by_mode = label("modo", kModeLabels[mode]);
    // The format wants each bucket to include the smaller ones, while the array holds separate
    // counts: 2, 0, 3 comes out as 2, 2, 5.
    double cumulative = 0;
    for (std::size_t b = 0; b <= kJobDurationBuckets.size(); ++b) {
      cumulative += load(duration_buckets_[mode][b]);
      const double bound = b < kJobDurationBuckets.size() ? kJobDurationBuckets[b] : INFINITY;
      w.sample("quenmar_job_duration_seconds_bucket",
               by_mode + "," + label("le", number_text(bound)), cumulative);
    }
    w.sample("quenmar_job_duration_seconds_sum", by_mode, load(duration_sum_us_[mode]) / 1e6);
    // Taken from the running total and not from a counter of its own, so it equals the +Inf bucket
    // even when jobs end during the reading.
    w.sample("quenmar_job_duration_seconds_count", by_mode, cumulative);
  }

  if (const PrintEngine* engine = sources.engine) {
    w.family("quenmar_queue_jobs", "gauge",
             "Trabalhos na fila de impressão ainda não terminados (o que imprime incluído).");
    w.sample("quenmar_queue_jobs", "", static_cast<double>(engine->activity().pending));
    w.family("quenmar_printed_bytes_total", "counter",
             "Bytes dos trabalhos impressos, enviados às impressoras.");
    w.sample("quenmar_printed_bytes_total", "", static_cast<double>(engine->bytes_printed()));
    // Without a learnt state both state families are left out, rather than reported as unknown.
    if (const auto learnt = engine->learnt_state()) {
      w.family("quenmar_printer_state", "gauge",
               "Estado da impressora como ela o informou por último: 1 no estado atual.");
      const std::string printer = label("impressora", learnt->printer);
      for (const PrinterState s : kStates)
        w.sample("quenmar_printer_state", printer + "," + label("estado", state_text(s)),
                 s == learnt->state ? 1 : 0);
      w.family("quenmar_printer_state_timestamp_seconds", "gauge",
               "Quando a impressora informou o estado por último (segundos desde 1970, UTC).");
      w.sample("quenmar_printer_state_timestamp_seconds", printer,
               std::chrono::duration<double>(learnt->time.time_since_epoch()).count());
    }
  }

  if (const Listener* listener = sources.listener) {
    // One call feeds all the connection families, so their figures for a transport come from the
    // same reading.
    const auto counts = listener->transport_counts();
    w.family("quenmar_connections", "gauge", "Conexões abertas, por transporte.");
    for (const auto& c : counts)
      w.sample("quenmar_connections", label("transporte", c.transport),
               static_cast<double>(c.open));
    w.family("quenmar_connections_accepted_total", "counter", "Conexões aceitas, por transporte.");
    for (const auto& c : counts)
      w.sample("quenmar_connections_accepted_total", label("transporte", c.transport),
               static_cast<double>(c.accepted));
    w.family("quenmar_connections_refused_total", "counter",
             "Conexões recusadas por excesso de conexões, por transporte.");
    for (const auto& c : counts)
      w.sample("quenmar_connections_refused_total", label("transporte", c.transport),
               static_cast<double>(c.refused));
    // A TCP connection is its client's session.
    w.family("quenmar_sessions", "gauge",
             "Sessões de clientes: REST (HTTP) e conexões do transporte TCP.");
    // The REST sample needs the session store; the TCP one below needs only the listener's counts.
    if (sources.sessions)
      w.sample("quenmar_sessions", label("transporte", "HTTP"),
               static_cast<double>(sources.sessions->size()));
    for (const auto& c : counts)
      if (c.transport == "TCP")
        w.sample("quenmar_sessions", label("transporte", "TCP"), static_cast<double>(c.open));
  }

  if (const GuessThrottle* guesses = sources.guesses) {
    w.family("quenmar_refused_credentials_total", "counter",
             "Usuários e senhas recusados, por transporte.");
    for (const std::string_view t : {"HTTP", "TCP"})
      w.sample("quenmar_refused_credentials_total", label("transporte", t),
               static_cast<double>(guesses->refusals(t)));
  }

  w.family("quenmar_build_info", "gauge", "Versão e edição deste servidor (sempre 1).");
  w.sample("quenmar_build_info",
           label("versao", QUENMAR_VERSION) + "," + label("edicao", QUENMAR_EDITION), 1);

  const ProcessFigures process = process_figures();
  // A figure the system could not give (negative) is left out.
  const auto process_gauge = [&w](const char* name, const char* help, double value) {
    if (value < 0) return;
    w.family(name, "gauge", help);
    w.sample(name, "", value);
  };
  process_gauge("process_resident_memory_bytes", "Memória residente do processo, em bytes.",
                process.resident_bytes);
  process_gauge("process_open_fds", "Descritores (no Windows, handles) abertos pelo processo.",
                process.open_descriptors);
  process_gauge("process_max_fds", "Limite de descritores abertos do processo.",
                process.max_descriptors);
  process_gauge("process_start_time_seconds",
                "Início do processo, em segundos desde 1970 (UTC).", process.start_time);
  return w.take();
}

}  // namespace quenmar
