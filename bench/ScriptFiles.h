#pragma once

// What the benchmarks that run the program as a whole share: the median of
// their samples, a working folder with description files in its "xml"
// folder, and a script file of gets.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

inline double medianOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

// A working folder whose "xml" folder holds `copies` descriptions of models no
// device reports (copies of the description `sample`, from model number 60000
// on) and, when given, one more file `extra.xml` with the content `extra`.
// More files may be added under the folder (addFile).
class DescriptionFolder
{
public:
    DescriptionFolder(const char *sample, long copies, const std::string &extra = {})
    {
        char folder[] = "/tmp/zephlet-descriptions-bench-XXXXXX";
        if (!mkdtemp(folder))
            return;
        folder_ = folder;
        mkdir((folder_ + "/xml").c_str(), 0700);
        std::ifstream in(sample);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string number = "ModelNumber=\"";
        const std::size_t at = text.find(number);
        if (at == std::string::npos)
            return;
        const std::size_t end = text.find('"', at + number.size());
        for (long i = 0; i < copies; ++i)
            write("extra-" + std::to_string(i) + ".xml",
                  text.substr(0, at + number.size()) + std::to_string(60000 + i) + text.substr(end));
        if (!extra.empty())
            write("extra.xml", extra);
        ok_ = true;
    }
    ~DescriptionFolder()
    {
        for (const std::string &path : files_)
            unlink(path.c_str());
        if (!folder_.empty()) {
            for (const std::string &folder : folders_)
                rmdir((folder_ + "/" + folder).c_str());
            rmdir((folder_ + "/xml").c_str());
            rmdir(folder_.c_str());
        }
    }

    // Writes `content` to `relative` under the working folder ("xml/a.xml",
    // "aging/config.xml"), making its one folder when it is missing.
    void addFile(const std::string &relative, const std::string &content)
    {
        const std::size_t slash = relative.find('/');
        if (slash != std::string::npos && mkdir((folder_ + "/" + relative.substr(0, slash)).c_str(), 0700) == 0)
            folders_.push_back(relative.substr(0, slash));
        const std::string path = folder_ + "/" + relative;
        std::ofstream(path) << content;
        files_.push_back(path);
    }
    DescriptionFolder(const DescriptionFolder &) = delete;
    DescriptionFolder &operator=(const DescriptionFolder &) = delete;

    bool ok() const { return ok_; }
    const char *folder() const { return folder_.c_str(); }

private:
    void write(const std::string &name, const std::string &content)
    {
        const std::string path = folder_ + "/xml/" + name;
        std::ofstream(path) << content;
        files_.push_back(path);
    }

    std::string folder_;
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
    bool ok_ = false;
};

// A script file: open the bus's port, then `gets` reads of `item` on ID 1.
// Its path, or empty when it could not be written.
inline std::string writeGetScript(const std::string &port, const std::string &item, long gets)
{
    char path[] = "/tmp/zephlet-script-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    std::string script = "open " + port + " 1000000\n";
    for (long i = 0; i < gets; ++i)
        script += "get 1 \"" + item + "\"\n";
    const bool written = write(fd, script.data(), script.size()) == ssize_t(script.size());
    close(fd);
    return written ? std::string(path) : std::string();
}
