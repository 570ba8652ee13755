; The Windows installer of the print server (make windows-installer):
; installs the programs into Program Files, registers the service
; QuenmarDSPrinterService and starts it; the uninstaller stops and removes
; the service and the programs. /S runs either without windows.
; makensis -DVERSION=x.y.z -DBIN_DIR=<folder of the .exe files> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
!include "LogicLib.nsh"

!define PRODUCT "Quenmar Print Server"
!define SERVICE "QuenmarDSPrinterService"
!define SERVICE_EXE "QuenmarDatasnapPrinterService.exe"
!define SETTINGS_KEY "Software\Quenmar\Print Server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenmarPrintServer"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${SETTINGS_KEY}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Quenmar"
VIAddVersionKey "LegalCopyright" "Quenmar"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Install"
  ; The service of an earlier installation stops and goes first, so that
  ; its program can be replaced.
  ${If} ${FileExists} "$INSTDIR\${SERVICE_EXE}"
    nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" /UNINSTALL /SILENT'
    Pop $0
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/${SERVICE_EXE}"
  File "${BIN_DIR}/quenmar-config.exe"
  File "${BIN_DIR}/quenmar-print.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${SETTINGS_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${SETTINGS_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quenmar"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${SERVICE_EXE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The program's own switches register the service (automatic start,
  ; local system account); its messages come back here, not in a box.
  nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" /INSTALL /SILENT'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "The service ${SERVICE} could not be registered (see the details)." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; Without servidor.cfg the service runs without a server and says so in
  ; c:\windows\temp\teste2_err.txt: write it with quenmar-config, then
  ; restart the service.
  nsExec::ExecToLog 'net start ${SERVICE}'
  Pop $0
SectionEnd

Section "Uninstall"
  ; Stops the service when it runs, then removes it.
  nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" /UNINSTALL /SILENT'
  Pop $0
  Delete "$INSTDIR\${SERVICE_EXE}"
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
