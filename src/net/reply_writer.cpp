/*
 * Builds the raw HTTP/1.1 reply bytes for both listeners. reasonPhrase takes a status's phrase
 * from one column of a fixed table and falls back to "Error". text wraps any body in the local
 * server's head. json serializes a value into that head with the chosen table's phrase. lan writes
 * its own head, with nosniff, using the LAN column.
 */
#include "net/reply_writer.hpp"

namespace tolvane {

std::string_view reasonPhrase(ReasonTable table, int status) {
    struct Row {
        int status;
        std::string_view phrase;
        bool settings, party, encounter, phone, sendJSON, lan;
    };
    // Each boolean column says whether that table lists the status. For example, 422 is listed
    // only by lan, so reasonPhrase(ReasonTable::party, 422) gives "Error", while ReasonTable::lan
    // gives "Unprocessable Entity".
    static constexpr Row rows[] = {
        {200, "OK", true, true, true, true, true, true},
        {202, "Accepted", false, true, true, true, false, false},
        {400, "Bad Request", true, true, true, true, true, true},
        {401, "Unauthorized", false, false, false, true, true, true},
        {403, "Forbidden", true, true, true, true, true, true},
        {404, "Not Found", true, true, true, true, true, true},
        {409, "Conflict", true, true, true, true, true, true},
        {413, "Payload Too Large", false, false, false, false, true, true},
        {422, "Unprocessable Entity", false, false, false, false, false, true},
        {426, "Upgrade Required", false, false, false, false, false, true},
        {429, "Too Many Requests", false, false, false, true, true, true},
        {502, "Bad Gateway", false, false, false, false, true, false},
        {503, "Service Unavailable", true, false, true, true, true, true},
    };
    // This is a linear search over thirteen rows. A status with no row, such as 500, falls through
    // to "Error" for every table.
    for (const auto& row : rows) {
        if (row.status != status) continue;
        bool listed = false;
        switch (table) {
            case ReasonTable::settings:
                listed = row.settings;
                break;
            case ReasonTable::party:
                listed = row.party;
                break;
            case ReasonTable::encounter:
                listed = row.encounter;
                break;
            case ReasonTable::phone:
                listed = row.phone;
                break;
            case ReasonTable::sendJSON:
                listed = row.sendJSON;
                break;
            case ReasonTable::lan:
                listed = row.lan;
                break;
        }
        // A row that exists but is not listed for this table also gives "Error", so the phrase
        // depends on the table as well as the status.
        return listed ? row.phrase : "Error";
    }
    return "Error";
}

namespace {

void statusLine(std::string& out, int status, ReasonTable table) {
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(table, status);
}

}  // namespace

std::string ReplyWriter::text(std::string_view statusText, std::string_view type,
                              std::string_view body, bool omitBody) {
    std::string out;
    // The reservation is only a capacity hint; a longer status text or type still appends
    // correctly.
    out.reserve(160 + (omitBody ? 0 : body.size()));
    out += "HTTP/1.1 ";
    out += statusText;
    out += "\r\nContent-Type: ";
    out += type;
    out += "; charset=utf-8\r\nContent-Length: ";
    // The announced length stays the body's size even when omitBody leaves the body out.
    out += std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!omitBody) out += body;
    return out;
}

std::string ReplyWriter::json(ReasonTable table, int status, const Json& value, bool omitBody) {
    std::string statusText = std::to_string(status);
    statusText += ' ';
    statusText += reasonPhrase(table, status);
    return text(statusText, "application/json", json::write(value), omitBody);
}

std::string ReplyWriter::lan(int status, const Json& value) {
    const std::string body = json::write(value);
    std::string out;
    out.reserve(200 + body.size());
    // Unlike json, the LAN head builds its status line in place, always uses the lan column, adds
    // nosniff and puts Content-Length last.
    statusLine(out, status, ReasonTable::lan);
    out +=
        "\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n"
        "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace tolvane
