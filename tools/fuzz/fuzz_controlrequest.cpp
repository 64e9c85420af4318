// A line on the single-instance socket, as anyone of this user may send it: the request
// reader, then the line the command line would have sent for what was read.
#include "fuzzsupport.h"
#include "service/controlprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    // The connection reads up to the first line feed and no further than the limit.
    const int end = bytes.indexOf('\n');
    const QByteArray line = end < 0 ? bytes : bytes.left(end);

    ControlRequest request;
    QString reason;
    const bool accepted = readControlRequest(line, &request, &reason);
    fuzzCheck(accepted == reason.isEmpty(), "a refusal always says why, an acceptance never");
    if (!accepted)
        return 0;
    fuzzCheck(line.size() <= kControlLineLimit, "no line over the limit is read");
    fuzzCheck(request.nodeId >= 0, "no negative node id");
    fuzzCheck(request.nodeId == 0 || request.command == ControlCommand::Connect, "a node id only with connect");

    ControlRequest again;
    const QByteArray written = controlRequestLine(request);
    fuzzCheck(readControlRequest(written.chopped(1), &again, nullptr), "what was read is written readably");
    fuzzCheck(again.command == request.command && again.nodeId == request.nodeId, "and reads back the same");
    return 0;
}
