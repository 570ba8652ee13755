#pragma once
// The Windows configuration dialog: the server's port, user and password, the
// printer and its options, written to servidor.cfg by Apply. Its logic is
// ConfigDialogModel; this class binds the controls to it.
#include <windows.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "desktop/config_dialog_model.hpp"
#include "ui_win32/controls_win32.hpp"

namespace quenmar::win32ui {

inline constexpr const char* kConfigDialogCaption = "Configurações do Servidor";
inline constexpr const wchar_t* kConfigDialogClass = L"TFormServerConfig";

class FormServerConfig {
 public:
  FormServerConfig(std::string dir, ServerControl* server, HWND owner);
  ~FormServerConfig();
  FormServerConfig(const FormServerConfig&) = delete;
  FormServerConfig& operator=(const FormServerConfig&) = delete;

  // Shows the dialog and waits until it closes; true after a successful
  // Apply.
  bool run();

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK port_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp,
                                    UINT_PTR id, DWORD_PTR self);
  LRESULT handle(UINT message, WPARAM wp, LPARAM lp);
  void build();
  void FormShow();
  void model_to_boxes();
  void boxes_to_model();
  void mode_to_widgets();
  void BitBtnAplicarClick();
  void EditPortaExit();
  void show_error(const std::exception& e);
  void end(bool accepted);
  void set_spin(HWND edit, int value);

  ConfigDialogModel model_;
  ServerControl* server_;
  HWND owner_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<Layout> layout_;
  bool done_ = false;
  bool accepted_ = false;
  HWND EditPorta = nullptr, EditUsuario = nullptr, EditSenha = nullptr, LabelNumeroIP = nullptr;
  HWND BitBtnAplicar = nullptr, BitBtnCancelar = nullptr, CheckBoxMinimizar = nullptr;
  HWND RadioButton1 = nullptr, RadioButton2 = nullptr, ComboBox1 = nullptr, Label3 = nullptr;
  HWND SpinEdit1 = nullptr, CheckBox1 = nullptr, SpinEdit2 = nullptr, SpinEdit3 = nullptr;
  HWND CheckCondensa = nullptr, CheckCortar = nullptr, Tipo_impressora = nullptr;
  std::vector<HWND> Panel2, Panel3;  // the graphic and the thermal options
};

// The printers of the system's spooler, local and connected.
std::vector<std::string> spooler_printer_names();

}  // namespace quenmar::win32ui
