#pragma once
// The answer a resource builds: status, headers, content type and body, or a file of the document
// root that the HTTP engine streams. The engine adds Content-Length and the connection headers and
// leaves the body out for HEAD.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ApiResponse {
public:
    void SetStatus(int status) { m_status = status; }
    int GetStatus() const { return m_status; }

    void SetContentType(std::string type) { m_contentType = std::move(type); }
    const std::string& GetContentType() const { return m_contentType; }

    /** Adds a header; names are sent as given. */
    void AddHeader(std::string name, std::string value) { m_headers.emplace_back(std::move(name), std::move(value)); }
    const std::vector<std::pair<std::string, std::string>>& GetHeaders() const { return m_headers; }
    /** The first header of that name (any case); empty when missing. */
    std::string_view GetHeader(std::string_view name) const;

    /** Appends to the body. */
    void Write(std::string_view text) { m_body.append(text); }
    std::string& Body() { return m_body; }
    const std::string& Body() const { return m_body; }

    /** The body is this file, streamed by the engine (the body text is then ignored). */
    void SendFile(std::string path) { m_filePath = std::move(path); }
    const std::string& GetFilePath() const { return m_filePath; }

    /** The engine writes the answer only after this long, holding no worker meanwhile (a failed login's). */
    void HoldFor(uint32_t ms) { m_holdMs = ms; }
    uint32_t GetHoldMs() const { return m_holdMs; }

private:
    int m_status = 200;
    std::string m_contentType;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_body;
    std::string m_filePath;
    uint32_t m_holdMs = 0;
};
