/*
 * Builds the dialog's window and controls in code, runs them in a modal message loop of its own,
 * and carries values between the controls and model_. The constructor creates the window hidden;
 * run() shows it, loads the configuration through FormShow and pumps messages until end() sets
 * done_. Messages reach handle() through window_proc, while port_proc sits in front of the port
 * box to check typing and to notice the focus leaving. Apply copies the boxes into the model and
 * closes the dialog only if neither the port check nor the model throws; cancelling just ends the
 * loop with false.
 */
#include "ui_win32/form_server_config_win32.hpp"

#include <commctrl.h>
#include <winspool.h>

#include "platform/errors.hpp"
#include "platform/net_address.hpp"
#include "platform/wide_win32.hpp"
#include "desktop/main_window_model.hpp"
#include "ui_win32/resources_win32.hpp"

namespace quenmar::win32ui {
namespace {

// The numbers count up from 301, so Apply is 302 and Cancel 303, clear of IDCANCEL, which is 2 and
// which handle() also answers.
enum : int {
  kEditPorta = 301,
  kBitBtnAplicar,
  kBitBtnCancelar,
  kRadioButton1,
  kRadioButton2,
};
// Posted by port_proc to the dialog itself. Numbers from WM_APP up are left to applications, so
// this one cannot clash with a system message.
constexpr UINT kPortLeftMessage = WM_APP + 1;
// build() uses this style both to create the window and to work out its outer size; two different
// styles would leave the client area wrong. WS_VISIBLE is absent, so nothing appears before run().
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
// The size of the client area, without the frame. The group boxes start at x 14 and are 386 wide,
// so they end at 400 and leave the same margin of 14 on the right.
constexpr int kWidth = 414;
constexpr int kHeight = 515;

constexpr FontSpec kSmall{11, false};
constexpr FontSpec kBold16{16, true};
constexpr FontSpec kRegular16{16, false};
constexpr FontSpec kLarge{21, false};

}  // namespace

std::vector<std::string> spooler_printer_names() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  // With no buffer the call only reports in needed how many bytes the list takes. A needed of 0
  // means there is nothing to fetch.
  EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
  std::vector<std::string> names;
  if (needed == 0) return names;
  std::vector<BYTE> buffer(needed);
  // A failure here, for instance because the list grew after its size was asked, gives an empty
  // result, the same as having no printers.
  if (!EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) return names;
  const auto* printers = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  // The structures and the strings they point to both lie in buffer, so each name is converted
  // into a string of its own before buffer is freed.
  for (DWORD i = 0; i < count; ++i)
    if (printers[i].pPrinterName) names.push_back(narrow(printers[i].pPrinterName));
  return names;
}

// The server and owner pointers are only borrowed and must stay valid while the dialog is in use.
// A window that cannot be created makes the constructor throw.
FormServerConfig::FormServerConfig(std::string dir, ServerControl* server, HWND owner)
    : model_(std::move(dir)), server_(server), owner_(owner) {
  build();
}

FormServerConfig::~FormServerConfig() {
  if (hwnd_) {
    // DestroyWindow sends messages to the window while this object is being torn down. With the
    // pointer cleared first, window_proc hands them to DefWindowProcW instead of handle().
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

void FormServerConfig::build() {
  // The initializer of a static runs once per process, so a second dialog does not register the
  // class again.
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &FormServerConfig::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kConfigDialogClass;
    return RegisterClassExW(&wc);
  }();
  (void)registered;
  // The last argument, this, is picked up by window_proc at WM_NCCREATE, before the call returns.
  // The size is provisional: the end of build() sets the final one, when the window's DPI is
  // known.
  hwnd_ = CreateWindowExW(WS_EX_DLGMODALFRAME, kConfigDialogClass,
                          widen(kConfigDialogCaption).c_str(), kStyle, CW_USEDEFAULT,
                          CW_USEDEFAULT, kWidth, kHeight, owner_, nullptr,
                          GetModuleHandleW(nullptr), this);
  if (!hwnd_) throw last_error_failure("CreateWindowExW");
  layout_ = std::make_unique<Layout>(hwnd_);
  Layout& l = *layout_;
  l.apply(window_dpi(hwnd_));

  const DWORD label = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  const DWORD edit = WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  const DWORD check = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
  const DWORD combo = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL;
  const DWORD button = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
  // A spin edit: the number box and its arrows beside it.
  const auto spin = [&](RECT r, int min, int max, int value, int chars, std::vector<HWND>& panel) {
    // The RECT holds left, top, width and height, not two corners. For {174, 313, 59, 29} the box
    // is 59 - 17 = 42 wide and the arrows start at 174 + 59 - 17 = 216, just where the box ends.
    const int arrows = 17;
    HWND box = l.add(WC_EDITW, "", edit | ES_NUMBER, {r.left, r.top, r.right - arrows, r.bottom},
                     kBold16);
    SendMessageW(box, EM_LIMITTEXT, chars, 0);
    HWND up = l.add(UPDOWN_CLASSW, "", WS_VISIBLE | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
                    {r.left + r.right - arrows, r.top, arrows, r.bottom}, kSmall);
    // The buddy must be set before the position: UDS_SETBUDDYINT makes the arrows write their
    // position into the buddy's text, which is how value gets into the box.
    SendMessageW(up, UDM_SETBUDDY, reinterpret_cast<WPARAM>(box), 0);
    // The range bounds the arrows only. A typed number is limited just by its count of digits and
    // reaches the model as text.
    SendMessageW(up, UDM_SETRANGE32, min, max);
    SendMessageW(up, UDM_SETPOS32, 0, value);
    panel.push_back(box);
    panel.push_back(up);
    return box;
  };

  // In the order of the tab key; group boxes last, under their contents.
  l.add(WC_STATICW, "IP", label, {26, 35, 0, 0}, kBold16);
  l.add(WC_STATICW, "Porta", label, {218, 34, 0, 0}, kBold16);
  HWND hint = l.add(WC_STATICW, "(Padrão 211)", label, {269, 39, 0, 0}, kSmall);
  l.set_colour(hint, kMediumGrey);
  LabelNumeroIP = l.add(WC_STATICW, "", label, {26, 58, 150, 25}, kLarge);
  EditPorta = l.add(WC_EDITW, "", edit, {218, 58, 161, 27}, kBold16, kEditPorta);
  // Five characters fit the highest port, 65535, but also 99999, so the length limit does not
  // replace the model's check.
  SendMessageW(EditPorta, EM_LIMITTEXT, 5, 0);
  // The pair of procedure and id 1 identifies the subclass, so port_proc must remove it with the
  // same id. The last argument comes back to port_proc as self_ptr.
  SetWindowSubclass(EditPorta, &FormServerConfig::port_proc, 1, reinterpret_cast<DWORD_PTR>(this));
  l.add(WC_STATICW, "Usuário", label, {26, 93, 0, 0}, kBold16);
  l.add(WC_STATICW, "Senha", label, {218, 94, 0, 0}, kBold16);
  EditUsuario = l.add(WC_EDITW, "", edit, {27, 113, 161, 27}, kBold16);
  EditSenha = l.add(WC_EDITW, "", edit | ES_PASSWORD, {218, 114, 161, 27}, kBold16);
  SendMessageW(EditSenha, EM_SETPASSWORDCHAR, L'*', 0);

  BitBtnAplicar = l.add(WC_BUTTONW, "&Aplicar", button, {14, 430, 145, 57}, kLarge, kBitBtnAplicar);
  l.set_picture(BitBtnAplicar, QUENMAR_ICON_APLICAR, 32);
  BitBtnCancelar =
      l.add(WC_BUTTONW, "&Cancelar", button, {245, 430, 145, 57}, kLarge, kBitBtnCancelar);
  l.set_picture(BitBtnCancelar, QUENMAR_ICON_CANCELAR, 32);
  CheckBoxMinimizar = l.add(WC_BUTTONW, "Minimizar na bandeja", check, {14, 403, 206, 19}, kBold16);

  // Button types are numbers in the low bits, not separate flags. BS_AUTOCHECKBOX is 3 and
  // BS_AUTORADIOBUTTON is 9; joined without clearing the first they would give 11, which is
  // BS_OWNERDRAW.
  RadioButton1 = l.add(WC_BUTTONW, "Impressora Térmica", (check & ~BS_AUTOCHECKBOX) | BS_AUTORADIOBUTTON | WS_GROUP,
                       {34, 202, 165, 22}, kRegular16, kRadioButton1);
  RadioButton2 = l.add(WC_BUTTONW, "Impressora A4 (Gráfica)", (check & ~BS_AUTOCHECKBOX) | BS_AUTORADIOBUTTON,
                       {34, 225, 205, 20}, kRegular16, kRadioButton2);
  SendMessageW(RadioButton1, BM_SETCHECK, BST_CHECKED, 0);
  Label3 = l.add(WC_STATICW, model_.Label3, label, {37, 257, 0, 0}, kRegular16);
  // WS_GROUP here closes the group that RadioButton1 opens, so automatic unchecking stays between
  // the two radio buttons. The height of 220 includes the dropped-down list.
  ComboBox1 = l.add(WC_COMBOBOXW, "", combo | WS_GROUP, {34, 278, 298, 220}, kBold16);

  Panel2.push_back(l.add(WC_STATICW, "Tamanho da Fonte:", label, {33, 316, 0, 0}, kRegular16));
  SpinEdit1 = spin({174, 313, 59, 29}, 3, 20, 11, 2, Panel2);
  CheckBox1 = l.add(WC_BUTTONW, "Negrito", check, {239, 314, 141, 23}, kBold16);
  Panel2.push_back(CheckBox1);
  Panel2.push_back(l.add(WC_STATICW, "Margens:", label, {33, 350, 0, 0}, kRegular16));
  Panel2.push_back(l.add(WC_STATICW, "Esquerda:", label, {102, 350, 0, 0}, kRegular16));
  SpinEdit2 = spin({174, 348, 59, 29}, 0, 999, 10, 3, Panel2);
  Panel2.push_back(l.add(WC_STATICW, "Superior:", label, {239, 349, 0, 0}, kRegular16));
  SpinEdit3 = spin({313, 347, 59, 29}, 0, 999, 10, 3, Panel2);
  // The graphic and the thermal options share the same area of the dialog, so only one set may be
  // visible. Hiding this one agrees with RadioButton1 being checked above.
  for (HWND h : Panel2) ShowWindow(h, SW_HIDE);

  CheckCondensa = l.add(WC_BUTTONW, "Condensar", check, {34, 311, 97, 17}, kRegular16);
  CheckCortar = l.add(WC_BUTTONW, "Cortar", check, {142, 311, 97, 17}, kRegular16);
  Panel3.push_back(CheckCondensa);
  Panel3.push_back(CheckCortar);
  Panel3.push_back(l.add(WC_STATICW, "Tipo da Impressora:", label, {37, 333, 0, 0}, kRegular16));
  Tipo_impressora = l.add(WC_COMBOBOXW, "", combo, {34, 354, 298, 200}, kBold16);
  Panel3.push_back(Tipo_impressora);
  for (const char* model : {"BEMATECH", "CONTROL_ID", "DARUMA", "DIEBOLD", "EPSON", "FEASSO", " "})
    SendMessageW(Tipo_impressora, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(model).c_str()));

  const DWORD group = WS_VISIBLE | BS_GROUPBOX | WS_CLIPSIBLINGS;
  l.add(WC_BUTTONW, " Dados do Servidor ", group, {14, 14, 386, 155}, kBold16);
  l.add(WC_BUTTONW, " Dados da Impressão", group, {14, 179, 386, 208}, kBold16);

  // The window was created with kWidth and kHeight as its outer size; here it grows by its frame
  // so that the controls fit the client area.
  const SIZE size = outer_size(kStyle, WS_EX_DLGMODALFRAME, kWidth, kHeight, l.dpi());
  SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool FormServerConfig::run() {
  centre_on_monitor(hwnd_);
  // Modal: the owner takes no input until the dialog closes.
  const bool owner_enabled = owner_ && IsWindowEnabled(owner_);
  if (owner_enabled) EnableWindow(owner_, FALSE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  FormShow();
  SetFocus(EditPorta);
  MSG msg;
  // The loop fetches messages for the whole thread, so its other windows keep working meanwhile.
  // Since done_ is never set back to false, one object serves one run.
  while (!done_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW gives 0 for the quit message and -1 for an error. Either way the loop stops with
    // accepted_ still false, unless end() has set it.
    if (got <= 0) {
      // The program is ending: the quit message goes on to the outer loop.
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // Handles the dialog keys, such as Tab between controls and Esc, which arrives in handle() as
    // IDCANCEL. A message it has used must not be dispatched again.
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The owner is enabled before the dialog hides. In the other order Windows would find the owner
  // disabled and could activate another program's window. An owner that was already disabled is
  // left so.
  if (owner_enabled) EnableWindow(owner_, TRUE);
  ShowWindow(hwnd_, SW_HIDE);
  if (owner_) SetForegroundWindow(owner_);
  return accepted_;
}

// Only sets flags: the loop in run() sees done_ after the current message returns, and the window
// itself lives until the destructor.
void FormServerConfig::end(bool accepted) {
  accepted_ = accepted;
  done_ = true;
}

void FormServerConfig::FormShow() {
  layout_->set_text(LabelNumeroIP, first_ipv4_address());
  try {
    model_.carregaConfiguracao();
  } catch (const std::exception& e) {
    // The boxes filled before the failure show their values; the rest, the
    // mode's options and the printer list stay as they were.
    model_to_boxes();
    show_error(e);
    return;
  }
  model_to_boxes();
  mode_to_widgets();
  // Clearing the list's selection below also empties the box, so the configured printer's name is
  // kept and put back. It therefore stays shown even if the spooler does not list it.
  const std::wstring typed = widen(control_text(ComboBox1));
  for (const std::string& name : spooler_printer_names())
    SendMessageW(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(name).c_str()));
  SendMessageW(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L" "));
  SendMessageW(ComboBox1, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  SetWindowTextW(ComboBox1, typed.c_str());
}

void FormServerConfig::set_spin(HWND edit, int value) {
  SetWindowTextW(edit, std::to_wstring(value).c_str());
}

void FormServerConfig::model_to_boxes() {
  const auto check = [](HWND box, bool on) {
    SendMessageW(box, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  };
  SetWindowTextW(EditPorta, widen(model_.EditPorta).c_str());
  SetWindowTextW(EditUsuario, widen(model_.EditUsuario).c_str());
  SetWindowTextW(EditSenha, widen(model_.EditSenha).c_str());
  check(CheckBoxMinimizar, model_.CheckBoxMinimizar);
  // Both radio buttons are set explicitly, because BM_SETCHECK, unlike a click, does not uncheck
  // the other one of the group.
  check(RadioButton1, model_.mode != PrintMode::graphic);
  check(RadioButton2, model_.mode == PrintMode::graphic);
  set_spin(SpinEdit1, model_.SpinEdit1.value());
  set_spin(SpinEdit2, model_.SpinEdit2.value());
  set_spin(SpinEdit3, model_.SpinEdit3.value());
  check(CheckBox1, model_.CheckBox1);
  check(CheckCondensa, model_.CheckCondensa);
  check(CheckCortar, model_.CheckCortar);
  SetWindowTextW(Tipo_impressora, widen(model_.Tipo_impressora).c_str());
  SetWindowTextW(ComboBox1, widen(model_.ComboBox1).c_str());
}

void FormServerConfig::boxes_to_model() {
  const auto checked = [](HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; };
  model_.EditPorta = control_text(EditPorta);
  model_.EditUsuario = control_text(EditUsuario);
  model_.EditSenha = control_text(EditSenha);
  model_.CheckBoxMinimizar = checked(CheckBoxMinimizar);
  model_.mode = checked(RadioButton2) ? PrintMode::graphic : PrintMode::thermal;
  model_.ComboBox1 = control_text(ComboBox1);
  model_.SpinEdit1.text = control_text(SpinEdit1);
  model_.CheckBox1 = checked(CheckBox1);
  model_.SpinEdit2.text = control_text(SpinEdit2);
  model_.SpinEdit3.text = control_text(SpinEdit3);
  model_.CheckCondensa = checked(CheckCondensa);
  model_.CheckCortar = checked(CheckCortar);
  model_.Tipo_impressora = control_text(Tipo_impressora);
}

void FormServerConfig::mode_to_widgets() {
  layout_->set_text(Label3, model_.Label3);
  // SW_SHOWNA shows a control without activating it, so switching the mode leaves the focus where
  // it was.
  for (HWND h : Panel2) ShowWindow(h, model_.Panel2_visible ? SW_SHOWNA : SW_HIDE);
  for (HWND h : Panel3) ShowWindow(h, model_.Panel3_visible ? SW_SHOWNA : SW_HIDE);
}

void FormServerConfig::BitBtnAplicarClick() {
  boxes_to_model();
  try {
    // The port is checked apart from the rest so that its error can put the focus back on the port
    // box.
    ConfigDialogModel::check_port(model_.EditPorta);
  } catch (const std::exception& e) {
    show_error(e);
    SetFocus(EditPorta);
    return;
  }
  try {
    // If this throws, the dialog stays open with the boxes as typed, and Apply can be pressed
    // again.
    model_.BitBtnAplicarClick(server_);
  } catch (const std::exception& e) {
    show_error(e);
    return;
  }
  end(true);
}

void FormServerConfig::EditPortaExit() {
  // The message was posted, so the dialog may have been closed or hidden by the time it is
  // handled; an error about the port would then come too late.
  if (!IsWindowVisible(hwnd_) || done_) return;
  model_.EditPorta = control_text(EditPorta);
  try {
    model_.EditPortaExit();
  } catch (const std::exception& e) {
    show_error(e);
    // As when the check stops the focus from leaving: back to the box.
    SetFocus(EditPorta);
  }
}

void FormServerConfig::show_error(const std::exception& e) {
  message_box(hwnd_, application_title(), error_report_text(failure_text(e)),
              MB_OK | MB_ICONERROR);
}

LRESULT CALLBACK FormServerConfig::port_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp,
                                            UINT_PTR, DWORD_PTR self_ptr) {
  auto* self = reinterpret_cast<FormServerConfig*>(self_ptr);
  if (message == WM_CHAR) {
    // Every typed character but Tab (the dialog's) goes through the check;
    // a refused one is not typed.
    try {
      ConfigDialogModel::EditPortaKeyPress(static_cast<char32_t>(wp));
    } catch (const std::exception& e) {
      self->show_error(e);
      return 0;
    }
  } else if (message == WM_KILLFOCUS) {
    // For WM_KILLFOCUS, wp is the window that gains the focus, or null.
    const HWND to = reinterpret_cast<HWND>(wp);
    // Leaving for another control of the dialog, by the keyboard or a click
    // elsewhere than on the two buttons (Apply checks the port itself, and
    // Cancel closes); another window taking the focus is no leaving.
    const bool clicked_button = (to == self->BitBtnAplicar || to == self->BitBtnCancelar) &&
                                GetKeyState(VK_LBUTTON) < 0;
    // Tab to the user box posts the check, and so does Tab to Cancel, as the mouse button is up; a
    // mouse click on Cancel does not. The check is posted rather than run here because it may show
    // a box and move the focus, which must not happen in the middle of a focus change.
    if (to && GetParent(to) == self->hwnd_ && !clicked_button)
      PostMessageW(self->hwnd_, kPortLeftMessage, 0, 0);
  } else if (message == WM_NCDESTROY) {
    // A subclass has to be removed before its window is gone; the message still goes on to
    // DefSubclassProc below.
    RemoveWindowSubclass(hwnd, &FormServerConfig::port_proc, 1);
  }
  return DefSubclassProc(hwnd, message, wp, lp);
}

LRESULT CALLBACK FormServerConfig::window_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<FormServerConfig*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    // Stored at WM_NCCREATE so that later messages find the object. hwnd_ is set here too, as
    // CreateWindowExW has not returned yet.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<FormServerConfig*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages that come before WM_NCCREATE, before layout_ exists or after the destructor has
  // cleared the pointer get the default handling.
  if (!self || !self->layout_) return DefWindowProcW(hwnd, message, wp, lp);
  return self->handle(message, wp, lp);
}

LRESULT FormServerConfig::handle(UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kBitBtnAplicar:
          if (HIWORD(wp) == BN_CLICKED) BitBtnAplicarClick();
          return 0;
        case kBitBtnCancelar:
        case IDCANCEL:
          end(false);
          return 0;
        case kRadioButton1:
          if (HIWORD(wp) == BN_CLICKED) {
            model_.RadioButton1Click();
            mode_to_widgets();
          }
          return 0;
        case kRadioButton2:
          if (HIWORD(wp) == BN_CLICKED) {
            model_.RadioButton2Click();
            mode_to_widgets();
          }
          return 0;
      }
      break;
    case kPortLeftMessage:
      EditPortaExit();
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      return layout_->static_colour(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp));
    case WM_PAINT:
      return layout_->paint_raised_panel(hwnd_);
    case WM_DPICHANGED: {
      // The high word of wp is the new DPI and lp points to the rectangle Windows suggests for it.
      // The layout takes the new DPI before the window takes its new size.
      layout_->apply(HIWORD(wp));
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(hwnd_, nullptr, TRUE);
      return 0;
    }
    case WM_CLOSE:
      // Returning 0 keeps DefWindowProcW from destroying the window, which is the destructor's
      // task.
      end(false);
      return 0;
  }
  return DefWindowProcW(hwnd_, message, wp, lp);
}

}  // namespace quenmar::win32ui
