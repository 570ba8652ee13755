/*
 * Builds the server's HTML status page and hands it over as a route reply. status_page checks the
 * credentials, copies settings, ports, queue and journal rows into a shared Pending, then lets a
 * printer query race a timer. Whichever ends first completes the data, has status_page_html render
 * it and calls done; the other finds the page already answered and does nothing. Texts from
 * settings, journal and printer pass through html_escape on their way into the markup, while
 * numbers and times go in as they are.
 */
#include "server/status_page.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "platform/text.hpp"
#include "protocol/call_outcome.hpp"
#include "server/credentials.hpp"
#include "server/printer_status_service.hpp"

#ifndef QUENMAR_VERSION
// Stands in when the build defines no version, so the server section and the footer still have
// something to show.
#define QUENMAR_VERSION "desconhecida"
#endif

namespace quenmar {
namespace {

// How long the journal may take to write the rows still queued.
constexpr std::chrono::milliseconds kJournalWait{250};

// A time the browser shows in its own zone (the script), UTC without it.
std::string time_html(std::chrono::system_clock::time_point t) {
  const std::string iso = utc_text(t);  // YYYY-MM-DDTHH:MM:SSZ
  // Characters 0 to 9 are the date and 11 to 18 the time, which leaves out the T and the Z. The
  // attribute keeps the full text because the script parses it from there.
  return "<time datetime=\"" + iso + "\">" + iso.substr(0, 10) + " " + iso.substr(11, 8) +
         " UTC</time>";
}

// Counts from the system clock's epoch, as the journal's received_ms does: 1000 is one second
// after it.
std::chrono::system_clock::time_point from_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The state's colour on the page.
const char* state_class(PrinterState state) {
  switch (state) {
    case PrinterState::ready:
      return "ok";
    case PrinterState::paper_near_end:
      return "aviso";
    case PrinterState::unknown:
      return "neutro";
    // A state without a case of its own, including one added to the enum later, is coloured as a
    // failure.
    default:
      return "falha";
  }
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  // The cast drops the fraction, so 2.9 s reads "2 s"; a negative span reads "0 s".
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s < 0 ? 0 : s) + " s";
}

// The colour classes ok, aviso, neutro and falha are the names state_class returns, and the script
// sets some of them too, so rename them together. Below 40rem the table head is hidden and a cell
// shows its data-rotulo as the label; a new column needs that attribute to stay labelled on a
// narrow screen.
constexpr const char* kStyle = R"(
:root{color-scheme:light;--ok:#17663a;--ok-bg:#e3f4e8;--falha:#a4161a;--falha-bg:#fde6e6;
--aviso:#8a5a00;--aviso-bg:#fff3d6;--neutro:#444;--neutro-bg:#eceff1;--linha:#d7dce0}
*{box-sizing:border-box}
body{margin:0;font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Liberation Sans",Arial,sans-serif;
color:#1d2327;background:#f5f6f7}
header{background:#1f3a5f;color:#fff;padding:.8rem 1rem}
header h1{margin:0;font-size:1.25rem}
header p{margin:.2rem 0 0;font-size:.85rem;opacity:.85}
main{max-width:72rem;margin:0 auto;padding:1rem}
.cartoes{display:grid;grid-template-columns:repeat(auto-fit,minmax(17rem,1fr));gap:1rem;margin-bottom:1rem}
section{background:#fff;border:1px solid var(--linha);border-radius:.5rem;padding:.8rem 1rem}
h2{font-size:1rem;margin:0 0 .5rem}
dl{margin:0;display:grid;grid-template-columns:minmax(0,8rem) minmax(0,1fr);gap:.2rem .8rem}
dt{color:#555}dd{margin:0;overflow-wrap:anywhere}
.selo{display:inline-block;padding:.1rem .55rem;border-radius:1rem;font-weight:600;white-space:nowrap}

.ok{color:var(--ok);background:var(--ok-bg)}.falha{color:var(--falha);background:var(--falha-bg)}
.aviso{color:var(--aviso);background:var(--aviso-bg)}.neutro{color:var(--neutro);background:var(--neutro-bg)}
table{width:100%;border-collapse:collapse;font-size:.92rem}
th,td{text-align:left;padding:.45rem .5rem;border-bottom:1px solid var(--linha);vertical-align:top}
th{background:#eef1f4;font-weight:600}
td.num{text-align:right;white-space:nowrap}
.texto{overflow-wrap:anywhere}
button{font:inherit;padding:.35rem .8rem;border-radius:.35rem;border:1px solid #1f3a5f;
background:#1f3a5f;color:#fff;cursor:pointer}
button:disabled{opacity:.55;cursor:wait}
form{margin:0}
#aviso{margin:0 0 1rem;padding:.6rem .8rem;border-radius:.4rem}
#aviso:empty{display:none}
footer{color:#666;font-size:.8rem;text-align:center;padding:0 1rem 1.5rem}
@media (max-width:40rem){
 main{padding:.6rem}
 thead{display:none}
 table,tbody,tr,td{display:block;width:100%}
 tr{border:1px solid var(--linha);border-radius:.4rem;margin-bottom:.6rem;background:#fff}
 td{border:0;padding:.2rem .6rem}
 td.num{text-align:left}
 td[data-rotulo]::before{content:attr(data-rotulo) ": ";color:#555}
}
)";

// Times in the browser's zone; the reprint buttons post and show the answer
// without leaving the page.
constexpr const char* kScript = R"(
for (const t of document.querySelectorAll('time[datetime]')) {
  const d = new Date(t.getAttribute('datetime'));
  if (!isNaN(d)) { t.title = t.textContent; t.textContent = d.toLocaleString('pt-BR'); }
}
document.addEventListener('submit', async (e) => {
  const form = e.target;
  if (!form.classList.contains('reimprimir')) return;
  e.preventDefault();
  const button = form.querySelector('button');
  const aviso = document.getElementById('aviso');
  const id = form.dataset.trabalho;
  button.disabled = true;
  aviso.className = 'neutro';
  aviso.textContent = 'Reimprimindo o trabalho ' + id + '...';
  try {
    const resposta = await fetch(location.origin + form.getAttribute('action'),
                                 {method: 'POST', credentials: 'same-origin'});
    const texto = await resposta.text();
    let mensagem = texto, sucesso = false;
    try { const j = JSON.parse(texto); mensagem = j.resultado || j.erro || texto; sucesso = j.sucesso === true; }
    catch (x) { mensagem = 'HTTP ' + resposta.status + ': ' + texto; }
    aviso.className = sucesso ? 'ok' : 'falha';
    aviso.textContent = 'Trabalho ' + id + ': ' + mensagem;
  } catch (x) {
    aviso.className = 'falha';
    aviso.textContent = 'Trabalho ' + id + ': sem resposta do servidor (' + x.message + ')';
  }
  button.disabled = false;
});
)";

}  // namespace

// Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character are
// never ASCII. Both quote signs are replaced, so the result also fits inside a quoted attribute.
// Apply it once: "<" becomes "&lt;", and a second pass would make that "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string status_page_html(const StatusPageData& d) {
  // Use this for any text that comes from outside this function; appended raw, a printer or user
  // name holding "<" would be read as markup.
  const auto esc = [](std::string_view t) { return html_escape(sanitize_utf8(t)); };
  std::string h;
  h.reserve(16 * 1024);
  h += "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
       "<title>Servidor de impressão Quenmar</title>\n<style>";
  h += kStyle;
  h += "</style>\n</head>\n<body>\n<header><h1>Servidor de impressão Quenmar</h1>"
       "<p>Página gerada em ";
  h += time_html(d.made);
  h += " &middot; <a href=\"/quenmar/\" style=\"color:#fff\">atualizar</a></p></header>\n<main>\n"
       "<p id=\"aviso\" role=\"status\" aria-live=\"polite\"></p>\n<div class=\"cartoes\">\n";

  // The server.
  h += "<section id=\"servidor\"><h2>Servidor</h2><dl>";
  h += "<dt>Estado</dt><dd><span class=\"selo ok\">no ar</span></dd>";
  h += "<dt>Porta HTTP</dt><dd>" + std::to_string(d.server.http_port) + "</dd>";
  // A port of 0 or less stands for a TCP transport that is not open.
  h += "<dt>Porta TCP</dt><dd>" +
       (d.server.tcp_port > 0 ? std::to_string(d.server.tcp_port) : std::string("não aberta")) +
       "</dd>";
  h += "<dt>No ar desde</dt><dd>" + time_html(d.server.started) + "</dd>";
  h += "<dt>Versão</dt><dd>" + esc(d.version) + "</dd></dl></section>\n";

  // The printer.
  const StatusReport& p = d.printer;
  // With printer_wait set no report has arrived, so the state held in p is just its initial value
  // and must not be shown as an answer.
  const PrinterState state = d.printer_wait ? PrinterState::unknown : p.status.state;
  h += "<section id=\"impressora\"><h2>Impressora</h2><dl>";
  h += "<dt>Impressora</dt><dd class=\"texto\">" +
       (p.printer.empty() ? std::string("(nenhuma configurada)") : esc(p.printer)) + "</dd>";
  h += "<dt>Modo</dt><dd>";
  h += p.graphic ? std::string("gráfica (páginas)")
                 : "térmica" + (p.model.empty() ? std::string() : " &middot; " + esc(p.model));
  h += "</dd><dt>Estado</dt><dd><span class=\"selo " + std::string(state_class(state)) +
       "\" id=\"estado-impressora\">" + esc(state_text(state)) + "</span></dd>";
  // The wait's explanation takes precedence; a report's own reason is shown when its state is
  // unknown and the reason is not empty.
  if (d.printer_wait)
    h += "<dt>Motivo</dt><dd class=\"texto\">" + esc(*d.printer_wait) + "</dd>";
  else if (state == PrinterState::unknown && !p.status.reason.empty())
    h += "<dt>Motivo</dt><dd class=\"texto\">" + esc(p.status.reason) + "</dd>";
  // Without a report p.time does not come from a query, so the row is left out.
  if (!d.printer_wait) h += "<dt>Consultada em</dt><dd>" + time_html(p.time) + "</dd>";
  h += "<dt>Verifica antes de imprimir</dt><dd>";
  h += p.check_before_jobs ? "sim" : "não";
  h += "</dd></dl></section>\n";

  // The queue.
  h += "<section id=\"fila\"><h2>Fila de impressão</h2><dl>";
  h += "<dt>Trabalhos na fila</dt><dd id=\"fila-tamanho\">" + std::to_string(d.queue.pending) +
       "</dd>";
  h += "<dt>Em impressão</dt><dd>";
  // The age runs to now_steady, taken just after the queue was read, and not to the moment of
  // rendering, so both rows of this section describe the same instant.
  h += d.queue.job_since ? "há " + seconds_text(d.now_steady - *d.queue.job_since)
                         : std::string("nenhum");
  h += "</dd></dl></section>\n</div>\n";

  // The journal's latest jobs.
  h += "<section id=\"trabalhos\"><h2>Últimos trabalhos</h2>\n";
  // A note replaces the whole table: the journal is off or could not be read, which differs from a
  // journal that is merely empty.
  if (d.jobs_note) {
    h += "<p>" + esc(*d.jobs_note) + "</p>";
  } else if (d.jobs.empty()) {
    h += "<p>Nenhum trabalho no diário ainda.</p>";
  } else {
    h += "<table><thead><tr><th>Nº</th><th>Recebido</th><th>Cliente</th><th>Transporte</th>"
         "<th>Bytes</th><th>Resultado</th><th></th></tr></thead><tbody>\n";
    for (const JobRecord& j : d.jobs) {
      // Ties the row, the form and the script together: job 42 gives the row trabalho-42 and a
      // form posting to /quenmar/trabalhos/42/reimprimir. Being digits, it needs no escaping.
      const std::string id = std::to_string(j.id);
      h += "<tr id=\"trabalho-" + id + "\"><td class=\"num\" data-rotulo=\"Nº\">" + id + "</td>";
      h += "<td data-rotulo=\"Recebido\">" + time_html(from_ms(j.received_ms)) + "</td>";
      h += "<td data-rotulo=\"Cliente\" class=\"texto\">" + esc(j.address);
      if (!j.user.empty()) h += " &middot; " + esc(j.user);
      h += "</td><td data-rotulo=\"Transporte\">" + esc(j.transport);
      // Set on a reprint, where it holds the number of the job that was printed again.
      if (j.original) h += " &middot; reimpressão de " + std::to_string(*j.original);
      h += "</td><td class=\"num\" data-rotulo=\"Bytes\">" + std::to_string(j.bytes) + "</td>";
      h += "<td data-rotulo=\"Resultado\" class=\"texto\"><span class=\"selo ";
      // Both texts finish the class attribute opened on the line before, hence the quote and
      // bracket inside them.
      h += j.success ? "ok\">impresso" : "falha\">falhou";
      h += "</span> <span class=\"status\">" + esc(j.status) + "</span></td><td>";
      // A job whose content the journal does not hold gets an empty cell. Without the script the
      // form still posts, and the browser then moves to the reply.
      if (j.has_content)
        h += "<form class=\"reimprimir\" method=\"post\" action=\"/quenmar/trabalhos/" + id +
             "/reimprimir\" data-trabalho=\"" + id + "\"><button type=\"submit\">Reimprimir</button></form>";
      h += "</td></tr>\n";
    }
    h += "</tbody></table>";
  }
  h += "</section>\n</main>\n<footer>Quenmar ";
  h += esc(d.version);
  h += "</footer>\n<script>";
  // Goes in unescaped, like the style, and at the end of the body, so the times and the aviso
  // paragraph exist when it runs.
  h += kScript;
  h += "</script>\n</body>\n</html>\n";
  return h;
}

// Calls done with nullopt at once when the credentials fail, otherwise with the page from the
// timer or the printer query. The handlers capture nothing of context, user or password by
// reference, so those need to live just for the call. Reading the journal can hold the calling
// thread for a moment.
void status_page(const ServerContext& context, const std::string& user,
                 const std::string& password, boost::asio::any_io_executor executor,
                 std::function<void(std::optional<rest::RouteReply>)> done) {
  auto settings = context.settings.snapshot();
  // Comes before any other work, so a refused caller causes neither a journal flush nor a printer
  // query.
  if (!credentials_match(*settings, user, password)) return done(std::nullopt);

  // What is known now; the printer's answer completes it.
  struct Pending {
    // Guards answered alone. The data needs no lock: status_page fills it before the timer and the
    // query start, and afterwards the one call that set answered changes it.
    std::mutex mutex;
    bool answered = false;
    StatusPageData data;
    std::function<void(std::optional<rest::RouteReply>)> done;
    // Hands the page over once: from the printer's answer or from the
    // timer, whichever comes first.
    void finish(std::optional<StatusReport> report, std::optional<std::string> wait) {
      {
        std::lock_guard lock(mutex);
        // The later of the two ends here; a report that comes after the time-out is dropped.
        if (answered) return;
        answered = true;
      }
      // Replaces the whole printer part; on a time-out the values copied from the settings stay.
      if (report) data.printer = std::move(*report);
      data.printer_wait = std::move(wait);
      // Taken here so that the page shows when it was rendered, not when it was requested.
      data.made = std::chrono::system_clock::now();
      // Rendering and done run with the mutex released, so the losing side is not held up by them.
      done(rest::RouteReply::html(status_page_html(data)));
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  StatusPageData& data = pending->data;
  data.server = context.facts;
  data.version = QUENMAR_VERSION;
  // Filled from the settings first, so a page made on time-out can still name the printer and its
  // mode.
  data.printer.printer = settings->vimpressora;
  data.printer.graphic = settings->graphic();
  data.printer.model = settings->vtipo_impressora;
  data.printer.check_before_jobs = settings->verificar_status;
  data.queue = context.engine.activity();
  // Read after activity(), so the running job's start does not lie ahead of it.
  data.now_steady = std::chrono::steady_clock::now();
  if (!context.journal) {
    data.jobs_note = "Diário de trabalhos desligado neste servidor.";
  } else {
    try {
      // Lets jobs that have just ended reach the table; the rows are read next whatever the flush
      // achieved in its time.
      context.journal->flush(kJournalWait);
      data.jobs = context.journal->latest(kPageJobs);
    } catch (const std::exception& e) {
      // A journal that throws costs the page its table and nothing more; the error text is escaped
      // when rendered.
      data.jobs_note = "Diário de trabalhos ilegível: " + std::string(e.what());
    }
  }

  auto timer = std::make_shared<boost::asio::steady_timer>(executor, kPageStatusWait);
  // The handler holds the timer as well as pending, which keeps both alive after status_page
  // returns. The wait starts before the query so that the cancel sent by a quick answer finds it
  // in place.
  timer->async_wait([pending, timer](const boost::system::error_code& ec) {
    // An error here means the wait was cancelled, which happens after the report has already
    // finished the page.
    if (ec) return;
    pending->finish(std::nullopt,
                    "a impressora não respondeu em " +
                        std::to_string(kPageStatusWait.count() / 1000) +
                        " s (a consulta espera na fila atrás do trabalho em impressão)");
  });
  // The last use of settings, so it is moved; what the page needs from it was copied above.
  context.engine.query_status(std::move(settings),
                              [pending, timer, executor](StatusReport report) {
                                // Renders the page and calls done on whichever thread the engine
                                // reports from, so done must not assume it runs on executor.
                                pending->finish(std::move(report), std::nullopt);
                                // The timer is the connection's: cancelled on its executor.
                                boost::asio::post(executor, [timer] { timer->cancel(); });
                              });
}

}  // namespace quenmar
