/*
 * Parses the request line of an admin request head into a method and a query-free path, and
 * returns the first rule broken as the text of the 400 answer.
 */
#include "server/admin_request.h"

namespace lumivane::relay {

Result<AdminRequest> parse_admin_request(std::string_view head) {
    // With no CRLF, find gives npos and substr keeps the whole head as the line.
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first_space = line.find(' ');
    // A third space fails the check below, so "GET /a b HTTP/1.1" is refused rather than read as a
    // target with a space.
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos ||
        line.find(' ', second_space + 1) != std::string_view::npos) {
        return fail("the request line is not METHOD TARGET VERSION");
    }
    const std::string_view method = line.substr(0, first_space);
    std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = line.substr(second_space + 1);
    if (method.empty() || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != method.npos) {
        return fail("the method is not a word in capitals");
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return fail("only HTTP/1.0 and HTTP/1.1");
    }
    if (!target.starts_with('/')) {
        return fail("the target is not a path");
    }
    for (unsigned char c : target) {
        if (c <= ' ' || c >= 0x7f) {
            return fail("the target holds a byte outside printable ASCII");
        }
    }
    // The query is cut only after the byte check, so "/metrics?x=1" gives "/metrics". The leading
    // '/' comes before any '?', so the path is never empty.
    target = target.substr(0, target.find('?'));
    return AdminRequest{std::string(method), std::string(target)};
}

}  // namespace lumivane::relay
