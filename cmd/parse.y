/* The command grammar: a line is one command or several separated by ';'. Each command runs
   the moment it is recognised, that is when the token after it (';' or the end of the line)
   has arrived; the first token that fits no command ends the line with a parse error. */

%code requires {
#include "cmd/actions.h"
}

%code {
#include "cmd/cmd.h"
}

%define lr.type canonical-lr
%define lr.default-reduction accepting
%define parse.error simple

%union {
    int i;
    double d;
    char* s;
}

%token ACQUIRE    257  "acquire"
%token ACS        258  "acs"
%token ADC        259  "adc"
%token ADC1       260  "adc1"
%token ADC2       261  "adc2"
%token ADJUST     262  "adjust"
%token ALIGN      263  "align"
%token ALL        264  "all"
%token BASE       265  "base"
%token BLOBFLUX   266  "blobflux"
%token BLOBMODE   267  "blobmode"
%token BLOBSIZE   268  "blobsize"
%token BPR        270  "bpr"
%token BLOCK      269  "block"
%token BUILD      271  "build"
%token CALIBRATE  272  "calibrate"
%token CAMAUX1    273  "camaux1"
%token CAMAUX2    274  "camaux2"
%token CAMERA     275  "camera"
%token CATALOG    276  "catalog"
%token CCD        277  "ccd"
%token COHU       278  "cohu"
%token COM1       279  "com1"
%token COM2       280  "com2"
%token COM3       281  "com3"
%token COM4       282  "com4"
%token COPY       283  "copy"
%token COUNT      284  "count"
%token CSR        285  "csr"
%token CSR1       286  "csr1"
%token CSR2       287  "csr2"
%token CSR3       288  "csr3"
%token CUSTOM     289  "custom"
%token DAC1       290  "dac1"
%token DAC2       291  "dac2"
%token DAC3       292  "dac3"
%token DAC4       293  "dac4"
%token DEC        294  "dec"
%token DISABLE    295  "disable"
%token DOWN       296  "down"
%token E313       297  "e313"
%token ENABLE     298  "enable"
%token FILENAME   299  "filename"
%token FLIGHT     300  "flight"
%token FOCAL      301  "focal"
%token FRAMES     302  "frames"
%token GAIN       303  "gain"
%token GIR        304  "gir"
%token GML        305  "gml"
%token GPR        306  "gpr"
%token GRAM       307  "gram"
%token GRAMA      308  "grama"
%token GRAMB      309  "gramb"
%token GRAPHICS   310  "graphics"
%token HEAD       311  "head"
%token HELP       312  "help"
%token HIGH       313  "high"
%token HRTB       314  "hrtb"
%token INIT       315  "init"
%token INERTIAL   316  "inertial"
%token INTERNAL   317  "internal"
%token LEARN      318  "learn"
%token LENGTH     319  "length"
%token LINE       320  "line"
%token LIS        321  "lis"
%token LISTEST    322  "listest"
%token LOAD       323  "load"
%token LOW        324  "low"
%token M0         325  "m0"
%token MAGNITUDE  326  "magnitude"
%token MIRROR     327  "mirror"
%token MODE       328  "mode"
%token NOOP       329  "noop"
%token NORMAL     330  "normal"
%token OFF        331  "off"
%token ON         332  "on"
%token PACKETS    333  "packets"
%token PEEK       334  "peek"
%token PIT        335  "pit"
%token PITCH      336  "pitch"
%token POKE       337  "poke"
%token PROCS      338  "procs"
%token QUIT       339  "quit"
%token RA         340  "ra"
%token RAM        341  "ram"
%token RAMA       342  "rama"
%token RAMB       343  "ramb"
%token READ       344  "read"
%token RELOAD     345  "reload"
%token RESET      346  "reset"
%token ROLL       347  "roll"
%token SAVE       348  "save"
%token SEND       349  "send"
%token SET        350  "set"
%token SHIM       351  "shim"
%token SHOW       352  "show"
%token SHUTTER    353  "shutter"
%token SHUTTER1   354  "shutter1"
%token SHUTTER2   355  "shutter2"
%token SHUTTER3   356  "shutter3"
%token SKY        357  "sky"
%token SLEEP      358  "sleep"
%token ZQ4813     359  "zq4813"
%token START      360  "start"
%token STATS      361  "stats"
%token STATUS     362  "status"
%token STEP       363  "step"
%token STRAP      364  "strap"
%token SYSAUX1    365  "sysaux1"
%token SYSAUX2    366  "sysaux2"
%token SYSTEM     367  "system"
%token TAKE       368  "take"
%token TARGET     369  "target"
%token TEST       370  "test"
%token TLM        371  "tlm"
%token TRACE      372  "trace"
%token TRACK      373  "track"
%token TRACKER    374  "tracker"
%token TRIM       375  "trim"
%token UP         376  "up"
%token VDAC       377  "vdac"
%token VIDEO      378  "video"
%token WINDOW     379  "window"
%token WRAP       380  "wrap"
%token YAW        381  "yaw"
%token X          382  "x"
%token Y          383  "y"
%token Z          384  "z"
%token Z1         385  "z1"
%token Z2         386  "z2"

%token <i> INTEGER   387
%token <i> HEXINT    388
%token <i> SIGNEDINT 390
%token <d> REAL      391
%token <d> VOLTS     393
%token <s> DEGREES   394
%token <s> ARCMIN    395
%token <s> ARCSEC    396
%token <s> HOURS     397
%token <s> MINUTES   398
%token <s> SECONDS   399
%token     UNKNOWN   400
%token <s> PATH      401
%token     PAGEFWD   402
%token     PAGEBACK  403
%token     NEWLINE   404

%type <i> switch mode int sint adc axis com dacsel bank
%type <d> real angle

%%

line:
      command
    | line ';' command
    ;

command:
      system
    | adc_cmd
    | csr_cmd
    | ram_cmd
    | align_cmd
    | acs_cmd
    | target_cmd
    | tracker_cmd
    ;

/* ---- argument forms ---- */

switch:
      ON        { $$ = 1; }
    | ENABLE    { $$ = 1; }
    | OFF       { $$ = 0; }
    | DISABLE   { $$ = 0; }
    ;

mode:
      SET       { $$ = 0; }
    | ADJUST    { $$ = 1; }
    ;

int:
      INTEGER
    | HEXINT
    ;

sint:
      SIGNEDINT
    | int
    ;

real:
      REAL
    | sint      { $$ = $1; }
    ;

adc:
      ADC1      { $$ = ADC1; }
    | ADC2      { $$ = ADC2; }
    ;

axis:
      YAW       { $$ = YAW; }
    | PITCH     { $$ = PITCH; }
    | ROLL      { $$ = ROLL; }
    ;

com:
      COM1      { $$ = 0; }
    | COM2      { $$ = 1; }
    | COM3      { $$ = 2; }
    | COM4      { $$ = 3; }
    ;

dacsel:
      DAC1      { $$ = DAC1; }
    | DAC2      { $$ = DAC2; }
    | DAC3      { $$ = DAC3; }
    | DAC4      { $$ = DAC4; }
    ;

angle:
      HOURS MINUTES SECONDS     { $$ = cmd_angle(CMD_HOURS, $1, $2, $3); }
    | HOURS MINUTES             { $$ = cmd_angle(CMD_HOURS, $1, $2, nullptr); }
    | HOURS SECONDS             { $$ = cmd_angle(CMD_HOURS, $1, nullptr, $2); }
    | MINUTES SECONDS           { $$ = cmd_angle(CMD_HOURS, nullptr, $1, $2); }
    | HOURS                     { $$ = cmd_angle(CMD_HOURS, $1, nullptr, nullptr); }
    | MINUTES                   { $$ = cmd_angle(CMD_HOURS, nullptr, $1, nullptr); }
    | SECONDS                   { $$ = cmd_angle(CMD_HOURS, nullptr, nullptr, $1); }
    | DEGREES ARCMIN ARCSEC     { $$ = cmd_angle(CMD_DEGREES, $1, $2, $3); }
    | DEGREES ARCMIN            { $$ = cmd_angle(CMD_DEGREES, $1, $2, nullptr); }
    | DEGREES ARCSEC            { $$ = cmd_angle(CMD_DEGREES, $1, nullptr, $2); }
    | ARCMIN ARCSEC             { $$ = cmd_angle(CMD_DEGREES, nullptr, $1, $2); }
    | DEGREES                   { $$ = cmd_angle(CMD_DEGREES, $1, nullptr, nullptr); }
    | ARCMIN                    { $$ = cmd_angle(CMD_DEGREES, nullptr, $1, nullptr); }
    | ARCSEC                    { $$ = cmd_angle(CMD_DEGREES, nullptr, nullptr, $1); }
    ;

bank:
      RAMA      { $$ = CMD_RAMA; }
    | RAMB      { $$ = CMD_RAMB; }
    | GRAMA     { $$ = CMD_GRAMA; }
    | GRAMB     { $$ = CMD_GRAMB; }
    ;

/* ---- help system ---- */

system:
      HELP                      { cmd_help(0); }
    | HELP ADC                  { cmd_help(ADC); }
    | HELP ALIGN                { cmd_help(ALIGN); }
    | HELP CSR                  { cmd_help(CSR); }
    | HELP RAM                  { cmd_help(RAM); }
    | HELP ACS                  { cmd_help(ACS); }
    | HELP SYSTEM               { cmd_help(SYSTEM); }
    | HELP TARGET               { cmd_help(TARGET); }
    | HELP TRACKER              { cmd_help(TRACKER); }
    | STATUS                    { cmd_status(); }
    | STATUS PROCS              { cmd_status_procs(); }
    | STATUS ACQUIRE            { cmd_status_acquire(); }
    | BLOCK                     { send2mgr(10, 0); }
    | PACKETS switch            { cmd_status_bit(0x80000u, $2); }
    | TRACE switch              { cmd_status_bit(0x80000000u, $2); }
    | PEEK int                  { cmd_peek($2); }
    | POKE int int              { cmd_poke($2, $3); }
    | com switch                { cmd_com($1, $2); }
    | NOOP                      { cmd_noop(); }
    | QUIT                      { cmd_quit(); }
    ;

/* ---- help adc ---- */

adc_cmd:
      adc CALIBRATE INTERNAL    { cmd_adc_calibrate($1, 0); }
    | adc CALIBRATE SYSTEM      { cmd_adc_calibrate($1, 1); }
    | adc READ int              { cmd_adc_read($1, $3); }
    | adc READ ALL              { cmd_adc_read_all($1); }
    | adc STATUS                { cmd_adc_status($1); }
    | ADC READ int              { cmd_ain_read($3); }
    | ADC READ ALL              { cmd_ain_read_all(); }
    ;

/* ---- help csr ---- */

csr_cmd:
      CSR1 READ                 { cmd_csr_read(1); }
    | CSR2 READ                 { cmd_csr_read(2); }
    | CSR3 READ                 { cmd_csr_read(3); }
    | CSR1 SET int              { cmd_csr_set(1, $3); }
    | CSR2 SET int              { cmd_csr_set(2, $3); }
    | CSR3 SET int              { cmd_csr_set(3, $3); }
    | CSR1 int switch           { cmd_csr_bit(1, $2, $3); }
    | CSR2 int switch           { cmd_csr_bit(2, $2, $3); }
    | CSR3 int switch           { cmd_csr_bit(3, $2, $3); }
    | RAMA switch               { cmd_ram_enable(CMD_RAMA, $2); }
    | RAMB switch               { cmd_ram_enable(CMD_RAMB, $2); }
    | SYSAUX1 switch            { cmd_sysaux(1, $2); }
    | SYSAUX2 switch            { cmd_sysaux(2, $2); }
    | VDAC switch               { cmd_vdac($2); }
    | CAMERA switch             { cmd_camera($2); }
    | COHU switch               { cmd_camera($2); }
    | SHUTTER1 switch           { cmd_shutter_line(1, $2); }
    | SHUTTER2 switch           { cmd_shutter_line(2, $2); }
    | SHUTTER3 switch           { cmd_shutter_line(3, $2); }
    | GAIN HIGH                 { cmd_gain_line(HIGH); }
    | GAIN LOW                  { cmd_gain_line(LOW); }
    | GAIN UP                   { cmd_gain_line(UP); }
    | GAIN DOWN                 { cmd_gain_line(DOWN); }
    | GAIN STEP                 { cmd_gain_line(STEP); }
    | GAIN SLEEP int int        { cmd_gain_sleep($3, $4); }
    | CAMAUX1 switch            { cmd_camaux(1, $2); }
    | CAMAUX2 switch            { cmd_camaux(2, $2); }
    | GRAPHICS switch           { cmd_gram($2); }
    | GRAM switch               { cmd_gram($2); }
    | VIDEO switch              { cmd_video($2); }
    | GRAMA                     { cmd_gram_select(0); }
    | GRAMB                     { cmd_gram_select(1); }
    | GRAM BPR SET int          { cmd_gram_port(BPR, $4); }
    | GRAM GIR SET int          { cmd_gram_port(GIR, $4); }
    ;

/* ---- help ram ---- */

ram_cmd:
      bank COPY                 { cmd_bank(CMD_COPY, $1, 0, nullptr); }
    | bank LINE int             { cmd_bank(CMD_LINE, $1, $3, nullptr); }
    | bank LOAD                 { cmd_bank(CMD_LOAD, $1, 0, "/home/zq4m/lis.field"); }
    | bank LOAD PATH            { cmd_bank(CMD_LOAD, $1, 0, $3); }
    | bank SAVE                 { cmd_bank(CMD_SAVE, $1, 0, nullptr); }
    | bank SEND                 { cmd_bank(CMD_SEND, $1, 0, nullptr); }
    | bank SET int              { cmd_bank(CMD_SET, $1, $3, nullptr); }
    | bank SHOW                 { cmd_bank(CMD_SHOW, $1, 0, nullptr); }
    | bank STATS                { cmd_bank(CMD_STATS, $1, 0, nullptr); }
    | bank TEST                 { cmd_bank(CMD_TEST, $1, 0, nullptr); }
    | bank TAKE                 { cmd_bank(CMD_TAKE, $1, 0, nullptr); }
    | RAMA TRACK                { cmd_ram_track(0); }
    | RAMB TRACK                { cmd_ram_track(1); }
    | PAGEFWD                   { cmd_page(1); }
    | PAGEBACK                  { cmd_page(-1); }
    ;

/* ---- help align ---- */

align_cmd:
      FOCAL LENGTH mode real            { }
    | ALIGN E313 Z1 mode angle          { cmd_angle_field(CMD_ALIGN_Z1, $4, $5); }
    | ALIGN E313 X mode angle           { cmd_angle_field(CMD_ALIGN_X, $4, $5); }
    | ALIGN E313 Z2 mode angle          { cmd_angle_field(CMD_ALIGN_Z2, $4, $5); }
    | SHIM YAW mode angle               { cmd_angle_field(CMD_SHIM_YAW, $3, $4); }
    | SHIM PITCH mode angle             { cmd_angle_field(CMD_SHIM_PITCH, $3, $4); }
    | SHIM ROLL mode angle              { cmd_angle_field(CMD_SHIM_ROLL, $3, $4); }
    | SHIM TAKE                         { cmd_shim_take(); }
    | SHIM RESET                        { cmd_shim_reset(); }
    | YAW WINDOW mode angle             { cmd_angle_field(CMD_YAW_WINDOW, $3, $4); }
    | PITCH WINDOW mode angle           { cmd_angle_field(CMD_PITCH_WINDOW, $3, $4); }
    | ROLL WINDOW mode angle            { cmd_angle_field(CMD_ROLL_WINDOW, $3, $4); }
    | MAGNITUDE WINDOW mode real        { cmd_magnitude_limit(WINDOW, $3, $4); }
    | MAGNITUDE M0 mode real            { cmd_magnitude_limit(M0, $3, $4); }
    ;

/* ---- help acs ---- */

acs_cmd:
      FLIGHT switch             { cmd_flight($2); }
    | TEST switch               { cmd_flight(!$2); }
    | PIT switch                { cmd_inhibit(0x40u, $2); }
    | LIS switch                { cmd_inhibit(0x20u, $2); }
    | ACQUIRE switch            { cmd_inhibit(0x10u, $2); }
    | LISTEST switch            { cmd_inhibit(0x04u, $2); }
    | ACS switch                { cmd_inhibit(0x02u, $2); }
    | HRTB switch               { cmd_inhibit(0x01u, $2); }
    | axis mode angle           { cmd_axis_dac($1, $2, $3); }
    | MAGNITUDE mode real       { cmd_magnitude_dac($2, $3); }
    | dacsel mode sint          { cmd_dac($1, $2, $3); }
    | dacsel mode VOLTS         { cmd_dac_volts($1, $2, $3); }
    ;

/* ---- help target ---- */

target_cmd:
      TARGET RA mode angle      { cmd_angle_field(CMD_TARGET_RA, $3, $4); }
    | TARGET DEC mode angle     { cmd_angle_field(CMD_TARGET_DEC, $3, $4); }
    | TARGET ROLL mode angle    { cmd_angle_field(CMD_TARGET_ROLL, $3, $4); }
    | TARGET TAKE               { cmd_target_take(); }
    | CATALOG TRIM angle        { cmd_catalog_trim($3); }
    | CATALOG LEARN             { send2mgr(17, 65); }
    | CATALOG SAVE              { send2mgr(17, 66); }
    | CATALOG CUSTOM            { send2mgr(17, 67); }
    | CATALOG NORMAL            { send2mgr(17, 68); }
    ;

/* ---- help tracker ---- */

tracker_cmd:
      INIT                      { cmd_init(); }
    | TRACKER SET int           { cmd_id(TRACKER, $3); }
    | HEAD SET int              { cmd_id(HEAD, $3); }
    | BASE SET int              { cmd_id(BASE, $3); }
    | ACQUIRE SAVE switch       { cmd_status_bit(0x1000u, $3); }
    | FILENAME WRAP switch      { cmd_status_bit(0x20000u, $3); }
    | BLOBMODE switch           { cmd_blobmode($2); }
    | BLOBFLUX mode int         { cmd_blobflux($2, $3); }
    | BLOBSIZE mode int         { cmd_blobsize($2, $3); }
    | MIRROR MODE switch        { cmd_status_bit(0x100000u, $3); }
    | SAVE                      { cmd_save(); }
    | RESET                     { cmd_reset(); }
    | RELOAD                    { cmd_reload(); }
    | FRAMES SET int            { cmd_frames($3); }
    | LOAD int                  { cmd_frames($2); }
    | SHUTTER SET int           { cmd_shutter($3); }
    | GAIN SET int              { cmd_gain($3); }
    | GML                       { send2mgr(13, 0); }
    | GML switch                { cmd_status_bit(0x200u, $2); }
    | TLM                       { send2mgr(14, 0); }
    | TLM switch                { cmd_status_bit(0x400u, $2); }
    | TLM SET int               { cmd_tlm_phase($3); }
    | ACQUIRE                   { send2mgr(15, 0); }
    | TRACK                     { send2mgr(16, 0); }
    | LIS                       { send2mgr(17, 0); }
    | PIT                       { send2mgr(18, 0); }
    | TRACK START mode int      { cmd_track_number(START, $3, $4); }
    | TRACK COUNT mode int      { cmd_track_number(COUNT, $3, $4); }
    | TRACK TARGET int          { cmd_track_number(TARGET, 0, $3); }
    | TRACK CCD                 { }
    | TRACK SKY                 { cmd_status_bit(0x10000u, 0); }
    | INERTIAL switch           { cmd_status_bit(0x400000u, $2); }
    ;

%%
