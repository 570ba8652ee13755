#pragma once
// TFormServerConfig: the configuration dialog. It edits servidor.cfg through
// ConfigDialogModel; this class binds the widgets to the model.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <exception>
#include <string>

#include "desktop/config_dialog_model.hpp"

namespace quenmar::ui {

inline constexpr const char* kConfigDialogCaption = "Configurações do Servidor";

class TFormServerConfig : public QDialog {
  Q_OBJECT
 public:
  // `dir`: the settings folder with a trailing '/'; empty means the
  // executable's folder. `server`: restarted by Apply when port, user or
  // password changed while it runs (may be null).
  TFormServerConfig(std::string dir, ServerControl* server, QWidget* parent = nullptr);

  ConfigDialogModel& model() { return model_; }

 public slots:
  void RadioButton1Click();
  void RadioButton2Click();
  void BitBtnAplicarClick();
  void BitBtnCancelarClick() { reject(); }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The window's groups, each into its parent, in the order they stack.
  void build_server_group();     // IP, port, user, password
  void build_buttons();          // Apply, Cancel, the tray check box
  void build_print_group();      // the mode, the printer, both option panels
  void build_page_options();     // font size, bold, margins
  void build_thermal_options();  // condensed, cut, the model
  void FormCreate();
  void FormShow();
  // The port box: a typed character is refused unless a digit or backspace.
  bool EditPortaKeyPress(QKeyEvent* event);
  void EditPortaExit();
  void model_to_boxes();
  void boxes_to_model();
  void mode_to_widgets();
  void show_error(const std::exception& e);

  ConfigDialogModel model_;
  ServerControl* server_;

  QFrame* Panel1 = nullptr;
  QGroupBox* GroupBoxServidor = nullptr;
  QLabel* LabelIP = nullptr;
  QLabel* LabelPorta = nullptr;
  QLabel* LabelUsuario = nullptr;
  QLabel* LabelSenha = nullptr;
  QLineEdit* EditPorta = nullptr;
  QLineEdit* EditUsuario = nullptr;
  QLineEdit* EditSenha = nullptr;
  QPushButton* BitBtnAplicar = nullptr;
  QPushButton* BitBtnCancelar = nullptr;
  QCheckBox* CheckBoxMinimizar = nullptr;
  QLabel* LabelNumeroIP = nullptr;
  QLabel* Label1 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QRadioButton* RadioButton1 = nullptr;
  QRadioButton* RadioButton2 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLabel* Label3 = nullptr;
  QFrame* Panel2 = nullptr;
  QLabel* Label4 = nullptr;
  QSpinBox* SpinEdit1 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  QSpinBox* SpinEdit2 = nullptr;
  QSpinBox* SpinEdit3 = nullptr;
  QFrame* Panel3 = nullptr;
  QCheckBox* CheckCondensa = nullptr;
  QCheckBox* CheckCortar = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* Tipo_impressora = nullptr;
};

}  // namespace quenmar::ui
