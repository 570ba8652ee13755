/*
 * Shows the main window of the print server with plain Win32 controls, a notification area icon
 * and a popup menu, and passes what the user does to model_. Messages reach handle() through
 * window_proc, and handle() calls the click, tray and timer handlers. Handlers run the model's
 * methods inside guarded(), which then calls sync() to copy the model's texts, colours and flags
 * to the controls. Results from other threads arrive as posted messages whose lParam carries a
 * heap object that handle() frees. tray_shown_ tells whether the icon is up, and the window is
 * hidden only when it is. Start options must be set before show(), because showing runs
 * FormShow(), which reads them.
 */
#include "ui_win32/form_principal_win32.hpp"

#include <commctrl.h>

#include "platform/errors.hpp"
#include "platform/net_address.hpp"
#include "platform/wide_win32.hpp"
#include "ui_win32/form_server_config_win32.hpp"
#include "ui_win32/resources_win32.hpp"

namespace quenmar::win32ui {
namespace {

// Ids of the buttons (from 101) and of the popup menu's items (from 201). Both kinds arrive as
// WM_COMMAND in the same switch, so the two ranges must not overlap.
enum : int {
  kBitBtnConfiguracao = 101,
  kBitBtnConectar,
  kBitBtnDesconectar,
  kBitBtnSair,
  kAbrir1 = 201,
  kConectar1,
  kDesconectar1,
  kImprimirTeste1,
  kReimprimirUltimo1,
  kSair1,
};
// Private messages of this window. Where lParam is a pointer, the sender gives the object away
// once PostMessageW succeeds, and handle() deletes it; when posting fails the sender still owns it
// and deletes it.
enum : UINT {
  kTrayMessage = WM_APP + 1,   // the icon's mouse messages
  kToTrayMessage,              // a minimising is over
  kTestDoneMessage,            // lParam: std::string* with the status
  kReprintDoneMessage,         // lParam: std::string* with the status
  kNoticeMessage,              // lParam: std::pair<std::string, std::string>* caption, text
};
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT kTrayId = 1;
// No sizing border and no maximise box, so the user cannot change the size. The same style goes to
// CreateWindowExW and to outer_size(), which must agree for the client area to come out right.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// The client area at 96 dpi.
constexpr int kWidth = 404;
constexpr int kHeight = 401;

constexpr FontSpec kCaptionFont{16, true};
constexpr FontSpec kValueFont{21, false};

}  // namespace

// The window is built before FormCreate() runs, because guarded() ends in sync(), which writes to
// the controls and the menu. A failure in build() leaves the constructor as an exception, while
// one in FormCreate() is shown in a box and the form lives on.
FormPrincipal::FormPrincipal(DesktopServer& server)
    : holder_(server.holder()), model_(holder_, *this) {
  holder_.set_reporter(this);
  model_.set_server(&server);
  build();
  // A missing servidor.cfg opens the dialog until it is written.
  holder_.show_config_dialog = [this] { run_config_dialog(); };
  guarded([this] { model_.FormCreate(); });
}

// The holder's callback and reporter point at this object, so they are cleared before anything is
// torn down. The icon goes while hwnd_ is still there to identify it.
FormPrincipal::~FormPrincipal() {
  holder_.show_config_dialog = nullptr;
  holder_.set_reporter(nullptr);
  tray_hide();
  if (hwnd_) {
    // With the pointer cleared, window_proc sends the messages of DestroyWindow to DefWindowProcW,
    // and handle() is not entered on a form that is half gone.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (PopupMenu1) DestroyMenu(PopupMenu1);
  if (tray_icon_) DestroyIcon(tray_icon_);
}

void FormPrincipal::build() {
  // A class name can be registered once per process, so the static initialiser runs on the first
  // build and is skipped on later ones.
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &FormPrincipal::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = program_icon(GetSystemMetrics(SM_CXICON));
    wc.hIconSm = program_icon(GetSystemMetrics(SM_CXSMICON));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kMainWindowClass;
    return RegisterClassExW(&wc);
  }();
  (void)registered;
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // `this` travels as the creation parameter and is picked up by window_proc at WM_NCCREATE. The
  // width and height are provisional: the final outer size needs the dpi, which is asked of the
  // finished window.
  hwnd_ = CreateWindowExW(0, kMainWindowClass, widen(kMainWindowCaption).c_str(), kStyle,
                          CW_USEDEFAULT, CW_USEDEFAULT, kWidth, kHeight, nullptr, nullptr,
                          GetModuleHandleW(nullptr), this);
  if (!hwnd_) throw last_error_failure("CreateWindowExW");
  // Until layout_ exists window_proc leaves messages to DefWindowProcW, so handle() can rely on it
  // being set.
  layout_ = std::make_unique<Layout>(hwnd_);
  Layout& l = *layout_;
  const UINT dpi = window_dpi(hwnd_);
  l.apply(dpi);

  // The controls before the group boxes around them: the first made are on
  // top, and the tab order follows.
  const DWORD button = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | WS_CLIPSIBLINGS;
  // The RECT holds x, y, width and height, not right and bottom: {26, 40, 106, 106} reaches x =
  // 132 and y = 146, inside the group box that spans 14 to 390 and 9 to 158.
  BitBtnConfiguracao =
      l.add(WC_BUTTONW, "", button | BS_ICON, {26, 40, 106, 106}, {}, kBitBtnConfiguracao);
  l.set_picture(BitBtnConfiguracao, QUENMAR_ICON_CONFIGURACAO, 72);
  const DWORD label = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  LabelIP = l.add(WC_STATICW, "IP", label, {140, 50, 0, 0}, kCaptionFont);
  l.set_colour(LabelIP, kGrey);
  // Starts empty, with width 0 so that it follows its text; sync() fills it from the model.
  LabelNumeroIP = l.add(WC_STATICW, "", label, {140, 75, 0, 0}, kValueFont);
  LabelPorta = l.add(WC_STATICW, "Porta", label, {314, 50, 0, 0}, kCaptionFont);
  l.set_colour(LabelPorta, kGrey);
  LabelNumeroPorta = l.add(WC_STATICW, "", label, {314, 75, 0, 0}, kValueFont);

  BitBtnConectar = l.add(WC_BUTTONW, "", button | BS_ICON, {26, 199, 103, 106}, {}, kBitBtnConectar);
  l.set_picture(BitBtnConectar, QUENMAR_ICON_CONECTAR, 72);
  // Shares its top left corner (26, 199) with BitBtnConectar and starts hidden. sync() shows or
  // hides the two by separate model flags, so the model has to keep them from being visible
  // together.
  BitBtnDesconectar = l.add(WC_BUTTONW, "", (button & ~WS_VISIBLE) | BS_ICON, {26, 199, 103, 91},
                            {}, kBitBtnDesconectar);
  l.set_picture(BitBtnDesconectar, QUENMAR_ICON_DESCONECTAR, 64);
  LabelStatus = l.add(WC_STATICW, "Status", label, {140, 209, 0, 0}, kCaptionFont);
  l.set_colour(LabelStatus, kGrey);
  LabelConectar = l.add(WC_STATICW, std::string(kDesconectado), label, {140, 234, 0, 0}, kValueFont);

  BitBtnSair = l.add(WC_BUTTONW, "Sair", button, {277, 332, 113, 55}, kValueFont, kBitBtnSair);
  l.set_picture(BitBtnSair, QUENMAR_ICON_SAIR, 32);

  const DWORD group = WS_VISIBLE | BS_GROUPBOX | WS_CLIPSIBLINGS;
  GroupBoxConfig =
      l.add(WC_BUTTONW, " Configuração do Servidor ", group, {14, 9, 376, 149}, kCaptionFont);
  GroupBoxStatus = l.add(WC_BUTTONW, " Status do Servidor ", group, {14, 168, 376, 149}, kCaptionFont);

  // The hints of the buttons and of the panel around them.
  tooltips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  // TTF_IDISHWND makes uId a window handle, and TTF_SUBCLASS lets the tooltip window watch the
  // tool's mouse messages itself, so the message loop need not relay them. SendMessageW returns
  // after the tool is added, so the local text lives long enough.
  const auto hint = [this](HWND tool, const char* text) {
    std::wstring wide = widen(text);
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = hwnd_;
    info.uId = reinterpret_cast<UINT_PTR>(tool);
    info.lpszText = wide.data();
    SendMessageW(tooltips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  };
  hint(BitBtnConfiguracao, "Acessar as configurações do servidor.");
  hint(BitBtnConectar, "Clique aqui para conectar o servidor.");
  hint(BitBtnDesconectar, "Clique aqui para desconectar o servidor.");
  hint(hwnd_, "Acessa as configurações de IP, Porta, Usuário e Senha");

  PopupMenu1 = CreatePopupMenu();
  AppendMenuW(PopupMenu1, MF_STRING, kAbrir1, L"Abrir");
  AppendMenuW(PopupMenu1, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(PopupMenu1, MF_STRING, kConectar1, L"Conectar");
  AppendMenuW(PopupMenu1, MF_STRING, kDesconectar1, L"Desconectar");
  AppendMenuW(PopupMenu1, MF_STRING, kImprimirTeste1, L"Imprimir teste");
  AppendMenuW(PopupMenu1, MF_STRING, kReimprimirUltimo1, L"Reimprimir \u00faltimo");
  AppendMenuW(PopupMenu1, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(PopupMenu1, MF_STRING, kSair1, L"Sair");
  // FALSE means the item is named by its id, not its position. The default item matches the double
  // click on the icon, which also calls Abrir1Click().
  SetMenuDefaultItem(PopupMenu1, kAbrir1, FALSE);

  const SIZE size = outer_size(kStyle, 0, kWidth, kHeight, dpi);
  SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  centre_on_monitor(hwnd_);
  // Comes last, as it needs the labels, both connection buttons and the menu.
  sync();
}

// SW_SHOW on the hidden window sends WM_SHOWWINDOW before it returns, so FormShow() has already
// run when the window is brought to the foreground.
void FormPrincipal::show() {
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

// May be called from any thread: it touches no control and only posts a heap copy of the texts.
// The box opens later on the window's thread, and the caller does not wait for it.
void FormPrincipal::post_notice(const std::string& caption, const std::string& text) {
  auto* notice = new std::pair<std::string, std::string>(caption, text);
  if (!PostMessageW(hwnd_, kNoticeMessage, 0, reinterpret_cast<LPARAM>(notice))) delete notice;
}

// Copies one way, from model to window, and can be repeated at will. A change in the model stays
// unseen until the next call, so code that changes the model outside guarded() must call it.
void FormPrincipal::sync() {
  Layout& l = *layout_;
  l.set_text(LabelConectar, model_.LabelConectar);
  switch (model_.LabelConectar_colour) {
    case StatusColour::window_text:
      l.set_colour(LabelConectar, kWindowText);
      break;
    case StatusColour::green:
      l.set_colour(LabelConectar, kGreen);
      break;
    case StatusColour::red:
      l.set_colour(LabelConectar, kRed);
      break;
  }
  l.set_text(LabelNumeroIP, model_.LabelNumeroIP);
  l.set_text(LabelNumeroPorta, model_.LabelNumeroPorta);
  // SW_SHOWNA shows the button without activating it, so a refresh does not move the activation.
  ShowWindow(BitBtnConectar, model_.BitBtnConectar_visible ? SW_SHOWNA : SW_HIDE);
  ShowWindow(BitBtnDesconectar, model_.BitBtnDesconectar_visible ? SW_SHOWNA : SW_HIDE);
  const auto enable = [this](UINT id, bool on) {
    EnableMenuItem(PopupMenu1, id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED));
  };
  enable(kConectar1, model_.Conectar1_enabled);
  enable(kDesconectar1, model_.Desconectar1_enabled);
  enable(kImprimirTeste1, model_.ImprimirTeste1_enabled);
  enable(kReimprimirUltimo1, model_.ReimprimirUltimo1_enabled);
}

// Returns true when both the handler and the sync() after it finished, and false once an error has
// been shown. Callers use the result to skip follow-up steps such as the balloon. Exceptions not
// derived from std::exception pass through.
template <class F>
bool FormPrincipal::guarded(F&& handler) {
  try {
    handler();
    sync();
    return true;
  } catch (const std::exception& e) {
    // The window keeps the state the handler reached.
    sync();
    // Shown after sync(), because the box blocks here until it is answered and the window behind
    // it should already be up to date.
    show_error(e);
    return false;
  }
}

// A visible window owns the box and is blocked while it is open. When the window is hidden in the
// notification area the box gets no owner.
void FormPrincipal::show_error(const std::exception& e) {
  message_box(IsWindowVisible(hwnd_) ? hwnd_ : nullptr, application_title(),
              error_report_text(failure_text(e)), MB_OK | MB_ICONERROR);
}

void FormPrincipal::ShowMessage(const std::string& text) {
  message_box(IsWindowVisible(hwnd_) ? hwnd_ : nullptr, application_title(), text, MB_OK);
}

// Yes is the default button, so Enter confirms. Any result other than IDYES, a failed box
// included, counts as no.
bool FormPrincipal::ask_yes_no(const std::string& text, const std::string& caption) {
  return message_box(IsWindowVisible(hwnd_) ? hwnd_ : nullptr, caption, text,
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1) == IDYES;
}

// Reached in two ways: by the holder through show_config_dialog, and by the settings button.
bool FormPrincipal::run_config_dialog() {
  FormServerConfig dialog(holder_.Dir, model_.server(), hwnd_);
  return dialog.run();
}

// Ties the C callback to the object. WM_NCCREATE brings the pointer given to CreateWindowExW,
// which is kept in the window's user data; hwnd_ is set here because messages arrive before
// CreateWindowExW returns. Messages before that, during build() until layout_ exists, or after the
// destructor cleared the pointer get the default handling.
LRESULT CALLBACK FormPrincipal::window_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<FormPrincipal*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<FormPrincipal*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !self->layout_) return DefWindowProcW(hwnd, message, wp, lp);
  return self->handle(message, wp, lp);
}

// The registered messages get their numbers at run time, so they are compared before the switch
// instead of being cases. The test for nonzero matters: WM_NULL is 0 and show_tray_menu() posts
// it, so an id still at 0 would match it.
LRESULT FormPrincipal::handle(UINT message, WPARAM wp, LPARAM lp) {
  // The restore request of a later copy (registered on the first showing).
  if (restore_message_ && message == restore_message_) {
    restore_request();
    return 0;
  }
  // Explorer started again: the icon goes back into its notification area.
  if (taskbar_created_ && message == taskbar_created_) {
    if (tray_shown_) {
      // tray_show() returns at once while the flag is set, so it is reset to make the icon be
      // added anew.
      tray_shown_ = false;
      tray_show();
    }
    return 0;
  }
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kBitBtnConfiguracao: BitBtnConfiguracaoClick(); return 0;
        case kBitBtnConectar: BitBtnConectarClick(); return 0;
        case kBitBtnDesconectar: BitBtnDesconectarClick(); return 0;
        case kBitBtnSair: close_request(); return 0;
        case kAbrir1: Abrir1Click(); return 0;
        case kConectar1: Conectar1Click(); return 0;
        case kDesconectar1: Desconectar1Click(); return 0;
        case kImprimirTeste1: ImprimirTeste1Click(); return 0;
        case kReimprimirUltimo1: ReimprimirUltimo1Click(); return 0;
        case kSair1: close_request(); return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return layout_->static_colour(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp));
    case WM_PAINT:
      return layout_->paint_raised_panel(hwnd_);
    case WM_SHOWWINDOW:
      // Every showing by a call (not a parent's or the system's), within the
      // call: whoever shows the window may undo what the showing started
      // (bringing it back from the tray stops Timer1 afterwards).
      if (wp && lp == 0) FormShow();
      // Leaves the switch so that DefWindowProcW also sees the message.
      break;
    case WM_SIZE:
      if (wp == SIZE_MINIMIZED) ApplicationEvents1Minimize();
      break;
    case kToTrayMessage:
      // Hidden once the minimising is over; the window stays minimised.
      if (IsIconic(hwnd_) && tray_show()) {
        // Reached when the window is still minimised and the icon is up. If the user restored it
        // before the posted message arrived, or the icon could not be added, it stays as it is.
        ShowWindow(hwnd_, SW_HIDE);
        show_balloon();
      }
      return 0;
    case WM_TIMER:
      if (wp == kTimer1) Timer1Timer();
      return 0;
    // The low word of lParam is the mouse message that happened over the icon.
    case kTrayMessage:
      switch (LOWORD(lp)) {
        case WM_LBUTTONDBLCLK: Abrir1Click(); break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: show_tray_menu(); break;
      }
      return 0;
    case kTestDoneMessage: {
      // Takes over the string posted by ImprimirTeste1Click(), so it is freed on leaving the case,
      // even by an exception.
      std::unique_ptr<std::string> status(reinterpret_cast<std::string*>(lp));
      test_receipt_done(*status);
      return 0;
    }
    case kReprintDoneMessage: {
      std::unique_ptr<std::string> status(reinterpret_cast<std::string*>(lp));
      reprint_done(*status);
      return 0;
    }
    case kNoticeMessage: {
      std::unique_ptr<std::pair<std::string, std::string>> notice(
          reinterpret_cast<std::pair<std::string, std::string>*>(lp));
      message_box(nullptr, notice->first, notice->second, MB_OK);
      return 0;
    }
    case WM_DPICHANGED: {
      // The high word of wParam is the new dpi. The controls are placed for it first, then the
      // window takes the rectangle Windows suggests in lParam.
      layout_->apply(HIWORD(wp));
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(hwnd_, nullptr, TRUE);
      return 0;
    }
    // Not passed on, as DefWindowProcW would destroy the window without asking the model.
    case WM_CLOSE:
      close_request();
      return 0;
    // PostQuitMessage makes GetMessageW return 0, which ends the program's message loop and lets
    // the server be stopped. tray_hide() does nothing if close_request() has already removed the
    // icon.
    case WM_DESTROY:
      tray_hide();
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd_, message, wp, lp);
}

// Runs on each showing by a ShowWindow call, not just the first; only the hook is limited to once.
// With auto_start set, the address and settings are loaded first, then the model starts, and the
// icon, balloon and timer follow.
void FormPrincipal::FormShow() {
  // The restore hook, once.
  if (model_.install_hook_once()) restore_message_ = RegisterWindowMessageW(kRestoreMessageName);
  // An error leaves the rest of this showing undone.
  guarded([this] {
    model_.show_address(first_ipv4_address());
    model_.load_settings();
    // Leaves the lambda only; guarded() still calls sync() for the address and settings just
    // loaded.
    if (!options_.auto_start) return;
    model_.auto_start_step();
    // Brings the window up to date before the balloon appears, instead of waiting for the sync()
    // at the end of guarded().
    sync();
    tray_show();
    show_balloon();
    // Set last, when tray_shown_ is settled: 500 ms later Timer1Timer() reads it to choose between
    // hiding and minimising. An error in an earlier step means no timer, so the window stays open.
    SetTimer(hwnd_, kTimer1, 500, nullptr);
  });
}

void FormPrincipal::BitBtnConectarClick() {
  guarded([this] { model_.BitBtnConectarClick(); });
}

void FormPrincipal::BitBtnDesconectarClick() {
  guarded([this] { model_.BitBtnDesconectarClick(); });
}

// The model can refuse by returning false, and then no dialog opens. The dialog's own result is
// ignored: the settings are read again however it ended.
void FormPrincipal::BitBtnConfiguracaoClick() {
  guarded([this] {
    if (!model_.BitBtnConfiguracaoClick()) return;
    run_config_dialog();
    model_.load_settings();
  });
}

// The common way out for the Sair button, the menu item and WM_CLOSE. If confirm_exit() throws,
// may_close stays false and the window remains after the error box. DestroyWindow sends WM_DESTROY
// before returning, which ends the message loop.
void FormPrincipal::close_request() {
  if (closing_) return;
  bool may_close = false;
  guarded([&] { may_close = model_.confirm_exit(); });
  if (!may_close) return;
  closing_ = true;
  tray_hide();
  DestroyWindow(hwnd_);
}

// The balloon reports success; after an error guarded() has already shown a box, so none follows.
void FormPrincipal::Conectar1Click() {
  if (guarded([this] { model_.Conectar1Click(); })) show_balloon();
}

void FormPrincipal::Desconectar1Click() {
  if (guarded([this] { model_.Desconectar1Click(); })) show_balloon();
}

void FormPrincipal::ImprimirTeste1Click() {
  // The status comes from the print worker: it is posted to this window, and
  // dropped when the window has gone meanwhile.
  HWND target = hwnd_;
  guarded([this, target] {
    // The callback holds the window handle and not `this`, so it touches no member from the worker
    // thread and can still run after the form has gone.
    model_.ImprimirTeste1Click([target](std::string status) {
      auto* posted = new std::string(std::move(status));
      if (!PostMessageW(target, kTestDoneMessage, 0, reinterpret_cast<LPARAM>(posted)))
        delete posted;
    });
  });
  sync();
}

// Second half of the test print, on the window's thread, called for kTestDoneMessage. The model
// takes in the status and decides whether a balloon is due; sync() comes first so that the window
// and balloon agree.
void FormPrincipal::test_receipt_done(const std::string& status) {
  const bool balloon = model_.test_receipt_done(status);
  sync();
  if (balloon) show_balloon();
}

// Its own message id keeps the two kinds of result apart, so this status ends in reprint_done().
void FormPrincipal::ReimprimirUltimo1Click() {
  // As for the test receipt: the status is posted to this window.
  HWND target = hwnd_;
  guarded([this, target] {
    model_.ReimprimirUltimo1Click([target](std::string status) {
      auto* posted = new std::string(std::move(status));
      if (!PostMessageW(target, kReprintDoneMessage, 0, reinterpret_cast<LPARAM>(posted)))
        delete posted;
    });
  });
  sync();
}

void FormPrincipal::reprint_done(const std::string& status) {
  const bool balloon = model_.reprint_done(status);
  sync();
  if (balloon) show_balloon();
}

// Called from WM_SIZE, while the minimising is still going on, so hiding is left to
// kToTrayMessage, which is handled after it. The message is posted even if to_tray() failed.
void FormPrincipal::ApplicationEvents1Minimize() {
  guarded([this] { model_.to_tray(); });
  // Without a notification area the window stays minimised in the taskbar,
  // where the user can reach it.
  PostMessageW(hwnd_, kToTrayMessage, 0, 0);
}

void FormPrincipal::Abrir1Click() {
  tray_hide();
  // Shown in normal state; showing runs the show sequence again.
  ShowWindow(hwnd_, SW_SHOW);
  ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
  // With auto_start set, the SW_SHOW above ran FormShow(), which started the timer again. Stopping
  // it earlier would let the window vanish 500 ms after the user opened it.
  KillTimer(hwnd_, kTimer1);
}

// SetTimer repeats until stopped, so the first tick kills it and the window is put away once.
void FormPrincipal::Timer1Timer() {
  KillTimer(hwnd_, kTimer1);
  // Without a notification area a hidden window could not be reached again.
  if (tray_shown_)
    ShowWindow(hwnd_, SW_HIDE);
  else
    ShowWindow(hwnd_, SW_MINIMIZE);
}

// A hidden window takes the same path as opening from the icon. One that is visible or minimised
// is restored here without a new show sequence, and the timer is stopped so that a pending
// automatic hide does not undo it.
void FormPrincipal::restore_request() {
  if (!IsWindowVisible(hwnd_)) {
    Abrir1Click();
    return;
  }
  KillTimer(hwnd_, kTimer1);
  ShowWindow(hwnd_, SW_RESTORE);
  SetForegroundWindow(hwnd_);
}

void FormPrincipal::show_tray_menu() {
  POINT at;
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if the window is in
  // the foreground; the empty message after it lets the next open work.
  SetForegroundWindow(hwnd_);
  // The chosen item comes back to handle() as WM_COMMAND, since the call does not ask for the id
  // as its result. The cursor position is in screen coordinates, as the menu expects, and the menu
  // opens above it.
  TrackPopupMenu(PopupMenu1, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
}

// Returns whether the icon is up, and may be called again without adding a second one. On failure
// tray_shown_ stays false, which keeps callers from hiding the window. The loaded picture is kept
// for later calls until the destructor frees it.
bool FormPrincipal::tray_show() {
  if (tray_shown_) return true;
  if (!tray_icon_) {
    const int px = GetSystemMetrics(SM_CXSMICON);
    tray_icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                               MAKEINTRESOURCEW(QUENMAR_ICON_PROGRAM), IMAGE_ICON,
                                               px, px, LR_DEFAULTCOLOR));
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kTrayId;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = tray_icon_;
  // One character less than the array is copied, and the structure starts zeroed, so a title that
  // is too long is cut and still ends in a null.
  wcsncpy(data.szTip, widen(application_title()).c_str(), std::size(data.szTip) - 1);
  tray_shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return tray_shown_;
}

// The icon is known to the shell by the pair of window and id, so both must be the ones
// tray_show() used. Safe to repeat: without an icon it returns at once.
void FormPrincipal::tray_hide() {
  if (!tray_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kTrayId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  tray_shown_ = false;
}

// A balloon hangs on the icon, so without one the text is dropped silently. NIF_INFO alone changes
// just the balloon and leaves picture, tip and callback message as they were.
void FormPrincipal::show_balloon() {
  if (!tray_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kTrayId;
  data.uFlags = NIF_INFO;
  data.uTimeout = kBalloonMilliseconds;
  data.dwInfoFlags = NIIF_NONE;
  wcsncpy(data.szInfoTitle, widen(kMainWindowCaption).c_str(), std::size(data.szInfoTitle) - 1);
  wcsncpy(data.szInfo, widen(model_.balloon_text).c_str(), std::size(data.szInfo) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace quenmar::win32ui
