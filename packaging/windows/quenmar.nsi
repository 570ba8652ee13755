; The Windows installer of the print server (make windows-installer), in
; Portuguese (Brazil): installs the programs into Program Files and puts that
; folder on the system PATH; then, as chosen (never both, which would serve
; the same port), registers the service QuenmarDSPrinterService and starts it
; (the default), or sets up the tray program QuenmarDatasnapPrinter.exe with a
; Start-menu entry and a start at logon with "/a" (/DESKTOP when silent). A
; re-install takes away what the other choice had set up. The uninstaller
; stops and removes either, the programs, and takes the folder off the PATH.
; /S runs either without windows.
; makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DBIN_DIR=<folder of the .exe files>
;          -DART_DIR=<folder of quenmar.ico, welcome.bmp, header.bmp> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
ManifestDPIAware true
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"
!include "Sections.nsh"

!define PRODUCT "Quenmar Print Server"
!define PUBLISHER "Quenmar"
!define SERVICE "QuenmarDSPrinterService"
!define SERVICE_EXE "QuenmarDatasnapPrinterService.exe"
!define DESKTOP_EXE "QuenmarDatasnapPrinter.exe"
!define DESKTOP_NAME "Quenmar Datasnap Printer"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QuenmarDatasnapPrinter"
!define MENU_FOLDER "$SMPROGRAMS\Quenmar"

Var FinishText  ; the finish page's text, for the choice made
Var Chosen      ; the section chosen, for the radio buttons
!define SETTINGS_KEY "Software\Quenmar\Print Server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenmarPrintServer"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} - Instalação"
UninstallCaption "${PRODUCT} ${VERSION} - Desinstalação"
BrandingText "${PUBLISHER}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${SETTINGS_KEY}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1046 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalação do ${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1046 "LegalCopyright" "${PUBLISHER}"

; The pages' look: the product's icon and pictures, a question before
; leaving half-way.
!define MUI_ICON "${ART_DIR}/quenmar.ico"
!define MUI_UNICON "${ART_DIR}/quenmar.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${ART_DIR}/welcome.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${ART_DIR}/welcome.bmp"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${ART_DIR}/header.bmp"
!define MUI_HEADERIMAGE_UNBITMAP "${ART_DIR}/header.bmp"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING
; The progress pages stay until Next, so their details can be read.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE

!define MUI_WELCOMEPAGE_TITLE "Bem-vindo à instalação do ${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "Este assistente instala o servidor de impressão das lojas, que recebe \
pela rede os textos dos sistemas da loja e os imprime: como o serviço ${SERVICE} ou como o \
programa ${DESKTOP_NAME}, com janela e ícone na área de notificação; e as ferramentas \
quenmar-config e quenmar-print.$\r$\n$\r$\nO que uma instalação anterior estiver executando \
será parado e substituído; as configurações ficam como estão.$\r$\n$\r$\n\
Clique em Próximo para continuar."
!insertmacro MUI_PAGE_WELCOME

!define MUI_PAGE_HEADER_TEXT "Antes de instalar"
!define MUI_PAGE_HEADER_SUBTEXT "O que será instalado e como configurar o serviço."
!define MUI_LICENSEPAGE_TEXT_TOP "Leia o aviso abaixo."
!define MUI_LICENSEPAGE_TEXT_BOTTOM "Clique em Próximo para escolher como o servidor executa."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "aviso.txt"

; The choice between the service and the tray program: one section each,
; one of them chosen (radio buttons, .onSelChange).
!define MUI_PAGE_HEADER_TEXT "Como o servidor executa"
!define MUI_PAGE_HEADER_SUBTEXT "O serviço ou o programa na área de notificação, nunca os dois."
!define MUI_COMPONENTSPAGE_TEXT_TOP "Escolha uma das formas. O serviço executa sem ninguém conectado \
ao Windows; o programa executa na sessão do usuário, com janela e ícone na área de notificação, \
e inicia ao entrar na sessão."
!define MUI_COMPONENTSPAGE_TEXT_COMPLIST "Forma de execução:"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!define MUI_FINISHPAGE_TITLE "${PRODUCT} instalado"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

Function un.onInit
  SetRegView 64
FunctionEnd

; PathWithout: $R0 a PATH value, $R1 a folder -> $R2 the value without the
; entries naming that folder (with or without a final "\", letters in any
; case), each with one separator, every other entry (empty ones too) kept in
; its place; $R3 how many entries went. For the installer and the
; uninstaller alike.
!macro PATH_WITHOUT prefix
Function ${prefix}PathWithout
  StrCpy $R2 ""
  StrCpy $R3 0
  StrCpy $R4 0     ; the position in $R0
  StrCpy $R5 ""    ; the entry being read
  StrCpy $R7 0     ; entries kept so far
  ${Do}
    StrCpy $R6 $R0 1 $R4
    ${If} $R6 == ";"
    ${OrIf} $R6 == ""
      ${If} $R5 == $R1
      ${OrIf} $R5 == "$R1\"
        IntOp $R3 $R3 + 1
      ${Else}
        ${If} $R7 > 0
          StrCpy $R2 "$R2;"
        ${EndIf}
        StrCpy $R2 "$R2$R5"
        IntOp $R7 $R7 + 1
      ${EndIf}
      StrCpy $R5 ""
      ${If} $R6 == ""
        ${ExitDo}
      ${EndIf}
    ${Else}
      StrCpy $R5 "$R5$R6"
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro PATH_WITHOUT ""
!insertmacro PATH_WITHOUT "un."

; Appends $INSTDIR to the system PATH unless it is there. The value is left
; alone when it cannot be read whole (NSIS strings hold 1023 characters) or
; the new one would not fit: a cut PATH would break other programs.
!define /math PATH_ROOM ${NSIS_MAX_STRLEN} - 1
Function AddToPath
  ClearErrors
  ReadRegStr $R0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    DetailPrint "O PATH do sistema não pôde ser lido inteiro; a pasta não foi incluída nele."
    Return
  ${EndIf}
  StrCpy $R1 "$INSTDIR"
  Call PathWithout
  ${If} $R3 > 0
    DetailPrint "A pasta já está no PATH do sistema."
    Return
  ${EndIf}
  StrLen $R8 $R0
  StrLen $R9 $R1
  IntOp $R8 $R8 + $R9
  ${If} $R8 >= ${PATH_ROOM}
    DetailPrint "O PATH do sistema é longo demais para incluir a pasta; inclua-a à mão: $INSTDIR"
    Return
  ${EndIf}
  ; A value that ends with a separator takes the folder without another one
  ; (an empty entry ends the search of some command interpreters), and the
  ; uninstaller puts that separator back: OnPath 2 says so, 1 the others.
  StrCpy $R9 $R0 1 -1
  ${If} $R0 == ""
    StrCpy $R0 "$R1"
    StrCpy $R8 1
  ${ElseIf} $R9 == ";"
    StrCpy $R0 "$R0$R1"
    StrCpy $R8 2
  ${Else}
    StrCpy $R0 "$R0;$R1"
    StrCpy $R8 1
  ${EndIf}
  WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$R0"
  ; Only what the installer added is taken off by the uninstaller.
  WriteRegDWORD HKLM "${SETTINGS_KEY}" "OnPath" $R8
  DetailPrint "Pasta incluída no PATH do sistema: $INSTDIR"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd

Function un.RemoveFromPath
  ClearErrors
  ReadRegDWORD $R9 HKLM "${SETTINGS_KEY}" "OnPath"
  ${If} $R9 != 1
  ${AndIf} $R9 != 2
    Return
  ${EndIf}
  ClearErrors
  ReadRegStr $R0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    DetailPrint "O PATH do sistema não pôde ser lido inteiro; tire dele à mão: $INSTDIR"
    Return
  ${EndIf}
  StrCpy $R1 "$INSTDIR"
  Call un.PathWithout
  ${If} $R3 > 0
    ${If} $R9 == 2
    ${AndIf} $R2 != ""
      StrCpy $R2 "$R2;"
    ${EndIf}
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$R2"
    DetailPrint "Pasta retirada do PATH do sistema: $INSTDIR"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
FunctionEnd

; What an earlier installation runs stops and goes first, whichever it was,
; so that its programs can be replaced and the new choice alone serves.
Section "-Programas" SectionPrograms
  ${If} ${FileExists} "$INSTDIR\${SERVICE_EXE}"
    DetailPrint "Parando o serviço da instalação anterior..."
    nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" /UNINSTALL /SILENT'
    Pop $0
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${DESKTOP_EXE}"
    DetailPrint "Encerrando o programa ${DESKTOP_NAME} da instalação anterior..."
    nsExec::Exec 'taskkill /F /IM ${DESKTOP_EXE}'
    Pop $0
    Sleep 500
  ${EndIf}
  SetShellVarContext all
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  Delete "${MENU_FOLDER}\${DESKTOP_NAME}.lnk"
  RMDir "${MENU_FOLDER}"
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/${SERVICE_EXE}"
  File "${BIN_DIR}/${DESKTOP_EXE}"
  File "${BIN_DIR}/quenmar-config.exe"
  File "${BIN_DIR}/quenmar-print.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${SETTINGS_KEY}" "Version" "${VERSION}"
  ; The entry of "Programas e Recursos": name, publisher, version, size,
  ; icon and how to uninstall.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  Call AddToPath
SectionEnd

Section "Serviço ${SERVICE} (recomendado)" SectionService
  WriteRegStr HKLM "${SETTINGS_KEY}" "Mode" "servico"
  StrCpy $FinishText "O serviço ${SERVICE} foi registrado e iniciado.$\r$\n$\r$\n\
Para configurá-lo, abra um novo Prompt de Comando como administrador, grave as configurações \
com quenmar-config (quenmar-config --help mostra os campos) e reinicie o serviço:$\r$\n\
net stop ${SERVICE}$\r$\nnet start ${SERVICE}"
  ; The program's own switches register the service (automatic start,
  ; local system account); its messages come back here, not in a box.
  DetailPrint "Registrando o serviço ${SERVICE}..."
  nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" /INSTALL /SILENT'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "Não foi possível registrar o serviço ${SERVICE} (veja os detalhes)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; Without servidor.cfg the service runs without a server and says so in
  ; c:\windows\temp\teste2_err.txt: write it with quenmar-config, then
  ; restart the service.
  DetailPrint "Iniciando o serviço ${SERVICE}..."
  nsExec::ExecToLog 'net start ${SERVICE}'
  Pop $0
SectionEnd

Section /o "Programa na área de notificação" SectionDesktop
  WriteRegStr HKLM "${SETTINGS_KEY}" "Mode" "bandeja"
  SetShellVarContext all
  DetailPrint "Criando o atalho no menu Iniciar e o início ao entrar na sessão..."
  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\${DESKTOP_NAME}.lnk" "$INSTDIR\${DESKTOP_EXE}" "" \
    "$INSTDIR\${DESKTOP_EXE}" 0
  ; At logon: the server at once, the program in the notification area.
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${DESKTOP_EXE}" /a'
  StrCpy $FinishText "O programa ${DESKTOP_NAME} foi instalado: está no menu Iniciar e inicia, \
na área de notificação, sempre que um usuário entra no Windows.$\r$\n$\r$\nConfigure-o pela \
sua janela (o botão de configurações) ou com quenmar-config."
SectionEnd

Function .onInit
  SetRegView 64
  StrCpy $Chosen ${SectionService}
  ; /DESKTOP: the tray program instead of the service.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SectionService}
    !insertmacro SelectSection ${SectionDesktop}
    StrCpy $Chosen ${SectionDesktop}
  ${EndIf}
FunctionEnd

Function .onSelChange
  !insertmacro StartRadioButtons $Chosen
    !insertmacro RadioButton ${SectionService}
    !insertmacro RadioButton ${SectionDesktop}
  !insertmacro EndRadioButtons
FunctionEnd

Section "Uninstall"
  ; Stops the service when it runs, then removes it.
  DetailPrint "Parando e removendo o serviço ${SERVICE}..."
  nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" /UNINSTALL /SILENT'
  Pop $0
  ; The tray program ends, and with it its Start-menu entry and its start
  ; at logon.
  DetailPrint "Encerrando o programa ${DESKTOP_NAME}..."
  nsExec::Exec 'taskkill /F /IM ${DESKTOP_EXE}'
  Pop $0
  Sleep 500
  SetShellVarContext all
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  Delete "${MENU_FOLDER}\${DESKTOP_NAME}.lnk"
  RMDir "${MENU_FOLDER}"
  Call un.RemoveFromPath
  Delete "$INSTDIR\${SERVICE_EXE}"
  Delete "$INSTDIR\${DESKTOP_EXE}"
  Delete "$INSTDIR\quenmar-config.exe"
  Delete "$INSTDIR\quenmar-print.exe"
  Delete "$INSTDIR\.quenmar.lock"
  Delete "$INSTDIR\uninstall.exe"
  ; The settings (servidor.cfg, implantacao.ini) and the host system's
  ; SYS_INFO.INI stay, and with them the folder.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Quenmar"
SectionEnd
