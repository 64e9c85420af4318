#pragma once

#include <QByteArray>
#include <QString>

// What the command line (brallenvox --status, --connect ...) and the running client say
// to each other over the per-user single-instance socket: one JSON line each way, e.g.
// {"v":1,"cmd":"connect","node":12} and the answer {"v":1,"ok":true,"state":"connected",...}.
// A connection that ends without sending anything is a later start of the windowed
// client asking for the running window; older clients know nothing else.

// Raised only when a line changes meaning; a reader refuses every other version.
constexpr int kControlProtocolVersion = 1;
// Nothing legitimate comes near it; a longer line is refused without being kept.
constexpr int kControlLineLimit = 1024;

enum class ControlCommand { Status, Connect, Disconnect, Toggle };

struct ControlRequest
{
    ControlCommand command = ControlCommand::Status;
    // Connect only: the node to select first; 0 keeps the node selected in the panel.
    int nodeId = 0;
};

struct ControlReply
{
    bool ok = false;
    // Why the command failed; empty on success.
    QString message;
    // The engine state in lower case ("disconnected", "starting", "checking", "connected",
    // "stopping", "failed"); "signed_out" while nobody is signed in.
    QString state;
    bool signedIn = false;
    // The node selected in the panel, as the service names it (data, not markup).
    QString node;
    int nodeId = 0;
    int port = 0;
};

QString controlCommandName(ControlCommand command);

// Reads one request line, without its line feed. Refuses (false, with a reason that
// quotes nothing of the line) anything but an object of exactly the known keys, the
// current version, a known command and, for connect only, a positive integral node id.
bool readControlRequest(const QByteArray &line, ControlRequest *request, QString *reason);
// The line for `request`, line feed included.
QByteArray controlRequestLine(const ControlRequest &request);

QByteArray controlReplyLine(const ControlReply &reply);
// False for anything that is not a reply of this version.
bool readControlReply(const QByteArray &line, ControlReply *reply);
