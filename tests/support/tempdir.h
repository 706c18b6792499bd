#pragma once
// A fresh directory under the system's temporary folder, removed with the object.

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    /** The path of a name inside the directory. */
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/** Whole content of a file ("" when missing). */
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
