// The Tcl console zq4m_mon: the command language as Tcl commands. Every first word of the
// language is a Tcl command whose words, joined with blanks, are handed to the command
// parser; "comment" puts an operator's remark on the output lines.
#pragma once

#include <tcl.h>

// Longest joined command: it must fit the parser's 1024-byte buffer with its line feed and
// terminator.
inline constexpr int ZQ4M_MON_CMDMAX = 1022;

// The first words registered with tclCommand, in order, ended by nullptr.
extern const char* const zq4m_mon_commands[];

int tclCommand(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
int tclComment(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
// Registers comment and the language's commands and sets tcl_interactive to 1.
int Foo_Init(Tcl_Interp* interp);
// Tcl_Init, Foo_Init, the static package, then sources the settings file and the site script.
int Tcl_AppInit(Tcl_Interp* interp);
