#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/run_log.h"
#include "platform/platform.h"

// The installer: the application's delegate and the download session's delegate. Every stage of the
// flow is a method; the stages share the fields below directly. Exactly one exists per process.
//
// The flow, stage by stage, with the thread each runs on and how it hands over ("=>" queues a block
// on the main queue, after the delay given; "->" calls on the same thread):
//
//   launch        main             applicationDidFinishLaunching: menu, window, working directory,
//                                  session  -> fetchManifest (or, refused, -> fail at once); later
//                                  launches are answered from then on (answerLaterLaunch)
//   manifest      main, then the   fetchManifest asks; the completion takes the build entry
//                 shared session's   => handOff: accepted -> startDownload; refused => 5 s fetchManifest
//                 worker
//   download      main, then       startDownload sweeps, measures and asks (or -> verify when the part
//                 netQueue         file is whole); didReceiveResponse, didReceiveData..., didCompleteWithError
//                                    whole image => verify; dropped => 4 s startDownload;
//                                    the server's own end short of "size" -> arrivedDamaged
//   check         main, then the   verify hands the part file to hashPartFile
//                 user-initiated     match -> install; mismatch -> arrivedDamaged:
//                 queue              the first time => 2 s startDownload, the second -> fail
//   install       user-initiated   install: closeRunningCopies (its alert is a sync block on main),
//                 queue            mountAndCheck, place (cleanUp on every way out) -> complete
//   success       main             complete's block shows it and opens the new copy; its answer
//                                    => 4 s terminate
//
// The run ends once: fail (any thread, any stage), complete, or termination (applicationWillTerminate
// on main, which also cancels the session and stops the tool of an installation under way). All
// three set `finished`; fetchManifest, startDownload, verify and didCompleteWithError then do
// nothing, so a retry still pending comes to nothing.
//
// The platform's threads beside the main thread (on macOS the system's queues and sessions):
//
//   thread (how many)       started by              touches                          ends
//   user-initiated queue    the queue, for a block  hashPartFile, install, its tool  with the platform: runs
//   (up to 4)               with no idle worker     runs and the alert's wait        what is queued, joined
//   netQueue (1)            the queue, at its       the image transfer (libcurl),    with the Installer: runs
//                           first operation         its events, the part file        what is queued, joined
//   shared session worker   each dataTask           the manifest request and its     after the completion;
//   (one a request)                                 completion                       joined by the next task,
//                                                                                    or cancelled and joined
//                                                                                    with the Http
//   digest follower         WriteHandle::           its own descriptor of the part   once it has its digest or
//   (one a write handle)    forWriting              file: reads it back, hashes it,  the file came up short;
//                                                   starts writeback                 stopped and joined when a
//                                                                                    handle opens the file
//                                                                                    again or another closes,
//                                                                                    or at exit
//   read-ahead              a ReadHandle's first    the handle's descriptor and a    with the handle: stopped
//   (one a read handle)     read                    spare buffer: reads the next     and joined
//                                                   chunk while the reader hashes
//   open's waiter (one)     Workspace::             the open's completion (it posts  once the opened copy has
//                           openApplication         to main), then waits for the     exited; detached, so the
//                                                   opened copy                      process's end leaves it
class Installer : public platform::ApplicationDelegate, public platform::DataDelegate {
public:
    // Sets every field to its initial value and creates netQueue; starts nothing.
    explicit Installer(platform::Platform& platform);
    // Releases what the fields refer to; closes and cancels nothing.
    ~Installer() override;

    // Launch and termination (main thread).
    void applicationDidFinishLaunching() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override;
    void applicationWillTerminate() override;
    void quitClicked();
    // What the run tells a later launch, from the run lock: a run still working comes to the front
    // (with its open question, when one is open) and stays; one that has ended quits, so that the
    // later launch runs afresh.
    platform::RunLock::Reply answerLaterLaunch();

    // Reporting; any thread, each posts to the main queue and returns at once.
    void setStatus(const std::string& text, const std::optional<std::string>& detail = std::nullopt);
    void showProgress(bool force = false);
    void spin();
    // The run log gets the system's own reason for the failure beside the sentence: cause, read by
    // the stage where the failure happened ("" where there is none beyond the sentence).
    void fail(const std::string& message, const std::string& cause = "");

    // The stages.
    void fetchManifest();  // main thread
    void startDownload();  // main thread
    // The transfer's events, on netQueue; each checks that it runs there.
    platform::ResponseDisposition didReceiveResponse(platform::DataTask& task,
                                                     const platform::Response& response) override;
    void didReceiveData(platform::DataTask& task, const char* bytes, std::size_t length) override;
    void didCompleteWithError(platform::DataTask& task, const std::optional<std::string>& error) override;
    void verify();   // main thread
    // The user-initiated queue, on the thread of the hashing job, which it checks. Holds `installing`
    // while it runs; a run that has ended installs nothing.
    void install();

    // The fields, in declaration order. Who writes each, who reads it, on which thread; a stage writes
    // what the next reads before it hands over, so only `finished`, `toolStop`, `installing` and
    // `runLog`, each safe for it, are touched by two threads at once.
    //
    //   field                    written by                              read by
    //   window .. button         launch (main), once                     reporting's blocks, complete's
    //                                                                    block (main)
    //   session                  launch (main); endRun drops it          startDownload, termination (main)
    //   netQueue                 construction; made serial at launch     the session: its events run there
    //   workDir                  launch (main), once                     startDownload (main),
    //                                                                    mountAndCheck (user-initiated)
    //   version .. fileHash      the manifest completion (shared         the download, check and install
    //                            session's worker), before handOff       stages; reporting
    //   partURL                  startDownload (main)                    events (netQueue), hashing,
    //                                                                    install (user-initiated)
    //   handle                   opened by startDownload (main), closed  the events (netQueue)
    //                            and cleared by didCompleteWithError
    //   received                 startDownload (main), the events        showProgress, the completion
    //                            (netQueue)
    //   startOffset              startDownload (main)                    didReceiveResponse (netQueue)
    //   announcedTotal, -By      didReceiveResponse (netQueue)           didCompleteWithError (netQueue)
    //   discardPart              didReceiveResponse (netQueue); cleared  didCompleteWithError (netQueue),
    //                            by startDownload (main)                 startDownload (main)
    //   hashRetried              arrivedDamaged (netQueue or user-       arrivedDamaged
    //                            initiated, one at a time)
    //   finished                 fail (any), complete (user-initiated),  the four entries, install
    //                            termination (main); atomic
    //   lastUI                   showProgress (main or netQueue)         showProgress
    //   toolStop                 termination asks it to stop (main)      install's tool runs (user-initiated)
    //   installing               held by install (user-initiated)        endRun (main), which waits for it
    //                                                                    once the event loop has ended
    //   runLog                   opened at launch (main); every stage    support, in the working directory
    //                            writes records, on its own thread
    //   cancelReason             startDownload clears it (main); the     didCompleteWithError (netQueue)
    //                            events set it (netQueue)
    //   serverRetryAfter         startDownload clears it (main);         didCompleteWithError (netQueue)
    //                            didReceiveResponse (netQueue)
    //   launchRefusal            the entry point, before launch          launch (main)
    //   endedBy                  termination (main)                      endRun (main)
    std::unique_ptr<platform::Window> window;
    platform::Label* statusLabel = nullptr;
    platform::Label* detailLabel = nullptr;
    platform::ProgressBar* bar = nullptr;
    platform::Button* button = nullptr;
    std::unique_ptr<platform::Session> session;
    const std::unique_ptr<platform::OperationQueue> netQueue;
    std::optional<platform::Path> workDir;
    std::string version;
    std::string fileName;
    std::int64_t fileTotal = 0;
    std::string fileHash;
    std::optional<platform::Path> partURL;
    std::unique_ptr<platform::files::WriteHandle> handle;
    std::int64_t received = 0;
    std::int64_t startOffset = 0;
    // The image's length as the current response's head gives it (a 200's Content-Length, the
    // total of a 206's or a 416's Content-Range); -1 when it gives none.
    std::int64_t announcedTotal = -1;
    // Which field of the head gave announcedTotal, for the log: "the Content-Length", ...
    std::string announcedBy;
    bool discardPart = false;
    bool hashRetried = false;
    std::atomic<bool> finished{false};
    double lastUI = distantPast;
    // Termination stops through it the tool that install is running (attach, codesign or ditto),
    // and any it would start later; the clean-up's own tools run without it.
    std::stop_source toolStop;
    // Held by install for as long as it runs, so that the end of the process can wait for the
    // clean-up of an installation that termination cut short.
    std::mutex installing;
    // What support gets to read of the run; written on every thread of the run.
    RunLog runLog;
    // Why the installer itself cancelled the current image request, for the log; empty when it did
    // not. Cleared before the request starts, set by its events.
    std::string cancelReason;
    // How long a busy server (503, 429) asked the installer to wait before it asks for the image again;
    // nothing when it did not. Cleared before the request starts, set by its head.
    std::optional<double> serverRetryAfter;
    // Why this launch cannot be the run (it does not hold the run lock): launch shows it as the run's
    // failure and starts nothing, so that nothing is written. Empty: this launch is the run.
    std::string launchRefusal;
    // How termination came, for the run log's last line when the run has no other outcome: "quit by
    // the user", "ended by signal SIGTERM".
    std::string endedBy;

    // When showProgress last went through: the distant past at first, so the first refresh is shown.
    static constexpr double distantPast = -62135596800.0;

private:
    // The locations of one call of install, from the mount on.
    struct Mount {
        platform::Path image;       // the disk image file in the working directory
        platform::Path mountPoint;  // "mount-" + process identifier in the working directory
        platform::Path appInImage;  // the bundle at the top of the mounted volume
    };
    struct Placement {
        platform::Path folder;         // the Applications folder installed into
        platform::Path installedCopy;  // the new bundle in it
    };

    void buildMenu();
    void buildWindow();
    // Main thread: the manifest attempt's outcome; a refused one is tried again `delay` seconds later.
    void handOff(bool accepted, double delay);
    void hashPartFile(const platform::Path& path, const std::string& expected);
    // A download that cannot be the image: the part file at path is thrown away and the image is
    // fetched once more 2 s later; the second time in a run, the run ends. On the thread of the
    // stage that found it (the hashing job or the transfer's completion). why says how it was found
    // damaged, for the log.
    void arrivedDamaged(const platform::Path& path, const std::string& why);
    bool closeRunningCopies();
    // The locations of this run's image, mount point and bundle in the image.
    Mount mountLocations() const;
    // Any thread. Cuts the volume that this run attached off from its driver, when one is attached:
    // whatever waits on the driver, a tool of the run too, gets an error at once. The volume stays
    // attached for the clean-up to detach.
    void cutOffVolume();
    std::optional<Mount> mountAndCheck();
    std::optional<platform::Path> destinationFolder();
    std::optional<Placement> place(const Mount& mount);
    void cleanUp(const Mount& mount, bool keepDownload);
    void complete(const Placement& placement);

    platform::Platform& platform_;
};
