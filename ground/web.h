// The ground station's page: a web view of the tracker served on the loopback address.
//
// The station's main loop feeds every decoded packet, its own notes and any decoded image to
// the page's state; a server thread serves the page (its scripts are built into the program),
// pushes the state to every open page a few times a second as server-sent events, and takes
// commands typed on the page. Commands are only queued here: the main loop takes them and
// sends them on the line, as it does for typed ones. Only the page itself may queue one: the
// server binds 127.0.0.1, every request must name this host, and a command request must come
// from the page's own origin and carry the token made for this run and written into the page.
//
// When the emulator's truth is at hand (the run root's "/emu/truth.txt") the state also holds
// the attitude error of the ACS packets against it.
#pragma once

#include <cstdint>
#include <string>

#include "ground/gnd.h"

struct gnd_web;

inline constexpr int GND_WEB_CMD_MAX = 1024;

// A command typed on the page: the line (2 ACS, 3 GSE, or 1, 4), the framing and the text.
struct gnd_web_cmd {
    long long id;
    int line;
    char framing[16];
    char text[GND_WEB_CMD_MAX];
};

struct gnd_web_config {
    const char* truth = nullptr;        // the emulator's truth file, or null
    const char* const* framings;        // command framings the station can send
    int nframings = 0;
    double push_hz = 5;                 // state pushes per second
    int history = 1800;                 // samples kept for the plots (one per status packet)
    const char* stars = nullptr;        // the identification's star catalogue, or null
    const char* user_stars = nullptr;   // the custom star catalogue, or null
};

// Makes the page's state (nothing is served yet). Returns null when out of memory.
gnd_web* gnd_web_create(const gnd_web_config* cfg);
// Serves the page on 127.0.0.1:port (0: any free port) from a thread of its own. Returns the
// port, or -1 with the reason in why.
int gnd_web_start(gnd_web* w, int port, char* why, int whycap);
// Stops the server (open pages see the stream end) and frees everything.
void gnd_web_destroy(gnd_web* w);

// The token of this run (32 hex digits), written into the page.
const char* gnd_web_token(const gnd_web* w);

// Feeds one decoded packet received at time t (seconds).
void gnd_web_packet(gnd_web* w, const gnd_packet* p, double t);
// A note of the station for the page's reply log (command sent, not sent, line gone...).
void gnd_web_note(gnd_web* w, const char* text);
// The compressed image's picture: the station wrote (and renamed into place) the PNG at path
// after a plane, at the image's end or when it was cut. The page is told its version, the
// planes it holds and down to which bit, and whether the image is arriving, whole (ended 1) or
// cut (ended 2); it fetches the bytes read here. Only pictures handed over this way are ever
// served: no request names a file. Returns 0, or -1 (not a PNG the station wrote: missing,
// not a regular file, a link, or over 4 MB) with the picture shown before kept.
int gnd_web_picture(gnd_web* w, const char* path, int planes, int lowest_bit, int ended);

// A readable descriptor that the main loop polls: it becomes readable when a command waits.
int gnd_web_wake_fd(const gnd_web* w);
// Takes the oldest waiting command; returns 1, or 0 when none waits.
int gnd_web_take(gnd_web* w, gnd_web_cmd* cmd);

// The state as the page receives it (one JSON object), with every sample and reply kept.
std::string gnd_web_state_json(gnd_web* w);
// Reads what the truth file gained and updates the attitude error (the server does this at
// every push; tests call it directly).
void gnd_web_tick(gnd_web* w);

// Answers one request as the server does, without a socket (tests and the fuzz target): the
// method ("GET", "POST"), the target (path and query, as on the request line), the headers as
// "Name: value" lines, the body. Returns the status; the reply's body goes to reply (when not
// null). A stream (/events) is answered without being run.
int gnd_web_request(gnd_web* w, const char* method, const std::string& target, const std::string& headers,
                    const std::string& body, std::string* reply);
