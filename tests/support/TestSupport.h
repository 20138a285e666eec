// Shared test fixtures: a scratch working folder, a file system that makes
// faults on demand, and a map view without a window.
#pragma once

#include "mapwrite/MapWriter.h"
#include "storage/FileAccess.h"
#include "view/MapView.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mapview::test {

// Makes a fresh empty folder the working directory for its lifetime, since
// the map code reads "map/..." relative to it.
class TScratchFolder {
public:
    TScratchFolder() : Previous(QDir::currentPath()) { QDir::setCurrent(Folder.path()); }
    ~TScratchFolder() { QDir::setCurrent(Previous); }
    std::string Path() const { return Folder.path().toStdString(); }

private:
    QTemporaryDir Folder;
    QString Previous;
};

// What can go wrong with one path.
struct TFileFault {
    int OpenError = 0;        // refuse the open with this error number
    std::int64_t FailAt = -1; // reads fail with ReadError once this offset is reached
    int ReadError = EIO;
    std::int64_t ShrinkTo = -1; // after the first size query the file ends here
    std::int64_t GrowFrom = -1; // the first size query reports this, reads deliver all
};

// The machine's file system, with faults for chosen paths. Counts the files
// it has open, so tests can tell that every file was closed.
class TFaultyFileSystem final : public TFileSystem {
public:
    bool FileExists(const std::string& path) override {
        std::lock_guard<std::mutex> guard(Lock);
        ++ExistsCalls;
        return SystemFileSystem().FileExists(path);
    }

    std::unique_ptr<TReadFile> OpenRead(const std::string& path, int& error) override {
        std::lock_guard<std::mutex> guard(Lock);
        Opened.push_back(path);
        const auto found = Faults.find(path);
        const TFileFault fault = found != Faults.end() ? found->second : TFileFault{};
        if (fault.OpenError != 0) {
            error = fault.OpenError;
            return nullptr;
        }
        auto file = SystemFileSystem().OpenRead(path, error);
        if (!file) {
            return nullptr;
        }
        return std::make_unique<TFaultyFile>(std::move(file), fault, OpenFiles, Lock);
    }

    // Every call is locked, so drawings may use threads when a test asks.
    bool ReadsInParallel() const override { return Parallel; }

    std::map<std::string, TFileFault> Faults;
    std::vector<std::string> Opened;
    int OpenFiles = 0;
    int ExistsCalls = 0;
    bool Parallel = false;

private:
    class TFaultyFile final : public TReadFile {
    public:
        TFaultyFile(std::unique_ptr<TReadFile> real, TFileFault fault, int& openFiles,
                    std::mutex& lock)
            : Real(std::move(real)), Fault(fault), OpenFiles(openFiles), Lock(lock) {
            ++OpenFiles; // the file system's lock is held
        }
        ~TFaultyFile() override {
            std::lock_guard<std::mutex> guard(Lock);
            --OpenFiles;
        }

        std::int64_t Read(void* buffer, std::size_t n) override {
            const std::int64_t pos = Real->Position();
            if (Fault.FailAt >= 0 && pos >= Fault.FailAt) {
                Error = Fault.ReadError;
                return -1;
            }
            std::int64_t limit = static_cast<std::int64_t>(n);
            if (Fault.FailAt >= 0) {
                limit = std::min(limit, Fault.FailAt - pos);
            }
            if (Fault.ShrinkTo >= 0 && SizeQueries > 0) {
                limit = std::max<std::int64_t>(0, std::min(limit, Fault.ShrinkTo - pos));
            }
            return Real->Read(buffer, static_cast<std::size_t>(limit));
        }

        bool Status(TFileStatus& status) override {
            if (!Real->Status(status)) {
                return false;
            }
            const bool first = SizeQueries++ == 0;
            if (Fault.GrowFrom >= 0 && first) {
                status.Size = Fault.GrowFrom;
            }
            if (Fault.ShrinkTo >= 0 && !first) {
                status.Size = Fault.ShrinkTo;
            }
            return true;
        }

        std::int64_t Position() override { return Real->Position(); }
        int LastError() const override { return Error ? Error : Real->LastError(); }

    private:
        std::unique_ptr<TReadFile> Real;
        TFileFault Fault;
        int& OpenFiles;
        std::mutex& Lock;
        int SizeQueries = 0;
        int Error = 0;
    };

    std::mutex Lock;
};

// Keeps every call it receives, in order, as text ("min 0", "max 3",
// "step 1", "position 0"), besides the current values.
class TRecordingProgress final : public TProgressIndicator {
public:
    void SetMin(int value) override {
        Note("min", value);
        Values.SetMin(value);
    }
    void SetMax(int value) override {
        Note("max", value);
        Values.SetMax(value);
    }
    void StepBy(int delta) override {
        Note("step", delta);
        Values.StepBy(delta);
    }
    void SetPosition(int value) override {
        Note("position", value);
        Values.SetPosition(value);
    }
    std::vector<std::string> Calls;
    TSilentProgress Values;

private:
    void Note(const char* call, int value) {
        Calls.push_back(std::string(call) + " " + std::to_string(value));
    }
};

// A map view with a fixed drawing area and a progress indicator that only
// keeps its values.
class TTestView : public TMapView {
public:
    explicit TTestView(const TMasterKey& key = {}, int width = 568, int height = 429)
        : Width(width), Height(height) {
        Cipher = std::make_unique<TQuillEncrypt>(key);
    }

    int Width;
    int Height;
    TRecordingProgress Bar;
    int SurfaceChanges = 0;

protected:
    std::int32_t DrawingAreaWidth() const override { return Width; }
    std::int32_t DrawingAreaHeight() const override { return Height; }
    TProgressIndicator& Progress() override { return Bar; }
    void SurfaceChanged() override { ++SurfaceChanges; }
};

// What a tool run as a process left: its exit status (-1 when it crashed or
// did not finish in time) and its two output streams.
struct TToolRun {
    int ExitCode = -1;
    QByteArray Out;
    QByteArray Err;
};

inline TToolRun RunTool(const QString& program, const QStringList& arguments,
                        int timeoutMs = 60000) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(timeoutMs);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace mapview::test
