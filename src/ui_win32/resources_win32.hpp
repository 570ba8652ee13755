#pragma once
// Resource numbers of the Windows desktop program (desktop_win32.rc).

// Icons, each with sizes from 16 to 144 pixels. The program's own icon has
// the lowest number, so Explorer shows it for the file.
#define QUENMAR_ICON_PROGRAM 1
#define QUENMAR_ICON_CONFIGURACAO 2
#define QUENMAR_ICON_CONECTAR 3
#define QUENMAR_ICON_DESCONECTAR 4
#define QUENMAR_ICON_SAIR 5
#define QUENMAR_ICON_APLICAR 6
#define QUENMAR_ICON_CANCELAR 7
