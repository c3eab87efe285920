// DownloadSources: the per-download source finder. The current network
// gateway makes one for each download (PublishGateway::newDownloadSources);
// the download owns it, drives it on the task thread and deletes it with
// itself. Found sources come back asynchronously, never from these calls.
#pragma once

class FileMeta;

class DownloadSources {
public:
    DownloadSources() = default;
    DownloadSources(const DownloadSources&) = delete;
    DownloadSources& operator=(const DownloadSources&) = delete;

    // Virtual operations in the system's order.
    virtual ~DownloadSources() = default;
    // The download wants more sources; the finder's own timer decides
    // whether a request goes out.
    virtual void requestSources(FileMeta* meta, int sourceCount) = 0;
    // Milliseconds elapsed, once per tick of the download.
    virtual void addElapsed(int elapsedMs) { (void)elapsedMs; }
    // The next requestSources asks at once.
    virtual void requestNow() {}
};
