// Collects the library's debug trace lines inside a test process.
#pragma once

#include <string>
#include <vector>

class CTraceCapture
{
public:
    CTraceCapture();
    ~CTraceCapture();
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;

    // The lines seen so far, in the ANSI code page, with the "file(line) : "
    // prefix removed.
    std::vector<std::string> Lines() const;
    // The lines that contain sText, in their order.
    std::vector<std::string> LinesWith(const std::string& sText) const;
    bool Contains(const std::string& sText) const;
    size_t Count(const std::string& sText) const;
    void Clear();
};
