// The Tcl commands of the console and its interpreter's initialisation.
#include "mon/console.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "cmd/cmd.h"
#include "lib/mqueue.h"
#include "lib/runtime.h"
#include "lib/work.h"
#include "plat/files.h"

const char* const zq4m_mon_commands[] = {
    "acquire", "acs",      "adc",      "adc1",     "adc2",     "align",    "base",     "blobflux", "blobmode",
    "blobsize", "block",   "camaux1",  "camaux2",  "camera",   "catalog",  "cohu",     "com1",     "com2",
    "com3",    "com4",     "csr1",     "csr2",     "dac1",     "dac2",     "dac3",     "dac4",     "filename",
    "focal",   "flight",   "frames",   "gain",     "gml",      "gram",     "grama",    "gramb",    "head",
    "help",    "hrtb",     "inertial", "init",     "lis",      "listest",  "magnitude", "mirror",  "noop",
    "p",       "packets",  "peek",     "pit",      "pitch",    "poke",     "quit",     "rama",     "ramb",
    "reload",  "reset",    "roll",     "save",     "shim",     "shutter",  "shutter1", "shutter2", "shutter3",
    "zq4813",  "status",   "strap",    "sysaux1",  "sysaux2",  "target",   "test",     "tlm",      "trace",
    "track",   "tracker",  "vdac",     "video",    "yaw",      nullptr};

namespace {

char commentbuf[1024];

// Joins the words with single blanks and a line feed into buf (1024 bytes). A text that does
// not fit is refused whole: the interpreter gets an error naming it, and nothing runs.
int join(Tcl_Interp* interp, int argc, const char* argv[], char* buf, const char* what)
{
    std::size_t n = 0;
    for (int i = 0; i < argc; ++i)
        n += std::strlen(argv[i]) + (i ? 1 : 0);
    if (n > static_cast<std::size_t>(ZQ4M_MON_CMDMAX)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "zq4m_mon: %s of %zu characters is too long (at most %d), not run", what, n,
                      ZQ4M_MON_CMDMAX);
        zq4m::fprintf(stderr, "%s\n", msg);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
        return -1;
    }
    std::size_t at = 0;
    for (int i = 0; i < argc; ++i) {
        if (i)
            buf[at++] = ' ';
        std::size_t k = std::strlen(argv[i]);
        std::memcpy(buf + at, argv[i], k);
        at += k;
    }
    buf[at++] = '\n';
    buf[at] = 0;
    return static_cast<int>(at);
}

}  // namespace

int tclCommand(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    int n = join(interp, argc, argv, zq4mcmdbuf, "command");
    if (n < 0)
        return TCL_ERROR;
    zq4m_mqueue(zq4mcmdbuf, n, ZQ4M_MQ_PRIO_ECHO);
    zq4mcmdbuf[n - 1] = 0;
    zq4mindex = 0;
    zq4mcount = n - 1;
    if (zq4813) {
        __atomic_fetch_add(&zq4813->workers[ZQ4M_WID_MON].wcount, 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&zq4813->command_count, 1, __ATOMIC_RELAXED);
    }
    zq4m_cmd_parse();
    zq4m_cmd_reset();
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// The language's "trace on|off" shares its name with Tcl's own trace, which Tcl itself uses
// (the interactive history runs "trace add ..."). Tcl's forms (trace add, remove, info,
// variable, vdelete, vinfo) go to Tcl's command, kept under another name; the rest is the
// language's.
namespace {
const char* const TCL_TRACE = "::tcl::zq4m_tcl_trace";

int tclTrace(ClientData data, Tcl_Interp* interp, int argc, const char* argv[])
{
    static const char* const tcl_forms[] = {"add", "remove", "info", "variable", "vdelete", "vinfo", nullptr};
    for (int i = 0; argc > 1 && tcl_forms[i]; ++i) {
        if (!std::strcmp(argv[1], tcl_forms[i])) {
            Tcl_Obj* words = Tcl_NewListObj(0, nullptr);
            Tcl_IncrRefCount(words);
            Tcl_ListObjAppendElement(interp, words, Tcl_NewStringObj(TCL_TRACE, -1));
            for (int k = 1; k < argc; ++k)
                Tcl_ListObjAppendElement(interp, words, Tcl_NewStringObj(argv[k], -1));
            int rc = Tcl_EvalObjEx(interp, words, TCL_EVAL_DIRECT);
            Tcl_DecrRefCount(words);
            return rc;
        }
    }
    return tclCommand(data, interp, argc, argv);
}

// Runs the script file sysname as Tcl's source does: the file is opened through the platform
// (which places it under the run root), read up to its end or a ^Z, and evaluated; a return
// inside it ends it normally.
int source_file(Tcl_Interp* interp, const char* sysname)
{
    int fd = plat::open(sysname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read file \"%s\": %s", sysname, Tcl_ErrnoMsg(errno)));
        return TCL_ERROR;
    }
    Tcl_Channel chan = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<std::intptr_t>(fd)), TCL_READABLE);
    Tcl_SetChannelOption(nullptr, chan, "-eofchar", "\x1a");
    Tcl_Obj* text = Tcl_NewObj();
    Tcl_IncrRefCount(text);
    int rc = TCL_OK;
    if (Tcl_ReadChars(chan, text, -1, 0) < 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't read file \"%s\": %s", sysname, Tcl_PosixError(interp)));
        rc = TCL_ERROR;
    }
    Tcl_Close(nullptr, chan);
    if (rc == TCL_OK) {
        rc = Tcl_EvalObjEx(interp, text, 0);
        if (rc == TCL_RETURN)
            rc = TCL_OK;
    }
    Tcl_DecrRefCount(text);
    return rc;
}
}  // namespace

int tclComment(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    int n = join(interp, argc, argv, commentbuf, "comment");
    if (n < 0)
        return TCL_ERROR;
    zq4m_mqueue(commentbuf, n, ZQ4M_MQ_PRIO_ECHO);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int Foo_Init(Tcl_Interp* interp)
{
    zq4m::fprintf(stdout, "Foo_Init...\n");
    Tcl_CreateCommand(interp, "comment", tclComment, nullptr, nullptr);
    bool keep_tcl_trace = Tcl_Eval(interp, "rename ::trace ::tcl::zq4m_tcl_trace") == TCL_OK;
    Tcl_ResetResult(interp);
    for (int i = 0; zq4m_mon_commands[i]; ++i) {
        bool trace = !std::strcmp(zq4m_mon_commands[i], "trace");
        Tcl_CreateCommand(interp, zq4m_mon_commands[i], trace && keep_tcl_trace ? tclTrace : tclCommand, nullptr,
                          nullptr);
    }
    Tcl_SetVar(interp, "tcl_interactive", "1", TCL_GLOBAL_ONLY);
    return TCL_OK;
}

int Tcl_AppInit(Tcl_Interp* interp)
{
    if (Tcl_Init(interp) == TCL_ERROR)
        return TCL_ERROR;
    if (Foo_Init(interp) == TCL_ERROR)
        return TCL_ERROR;
    Tcl_StaticPackage(interp, "Foo", Foo_Init, nullptr);
    const char* const scripts[] = {"/home/zq4m/zq4813.tcl", "/home/zq4m/zq4m_mon.tcl"};
    for (const char* sysname : scripts) {
        if (source_file(interp, sysname) != TCL_OK)
            zq4m::fprintf(stdout, "source {%s}: %s\n", sysname, Tcl_GetStringResult(interp));
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}
