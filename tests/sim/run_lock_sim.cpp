/*
 * Forwards each lock call to the world, which keeps one slot per user id and working directory. A
 * launch that finds the lock held asks through a Question shared by the asker, the slot and a
 * block on the holder's main queue, then sleeps on the scheduler until an answer, the deadline or
 * the holder's end. Questions asked before the holder calls serve stay in the slot until it does.
 */
#include "tests/sim/run_lock_sim.h"

#include "tests/sim/world.h"

namespace sim {

platform::RunLock::State SimRunLock::take() { return world_.takeRunLock(process_); }

platform::RunLock::Reply SimRunLock::ask(double seconds) { return world_.askRunLock(process_, seconds); }

void SimRunLock::serve(std::function<Reply()> answer) { world_.serveRunLock(process_, std::move(answer)); }

}  // namespace sim

namespace sim {

World::RunLockSlot& World::runLockSlot(const Process& process) {
    return runLocks_[{process.user->uid, process.user->workDir().string()}];
}

// Taking the lock again in the holding process changes nothing. A slot left by a process that no
// longer runs is reset whole, so no answer function or question passes to the new holder.
platform::RunLock::State World::takeRunLock(Process& process) {
    RunLockSlot& slot = runLockSlot(process);
    if (slot.foreign) return platform::RunLock::State::heldElsewhere;
    if (slot.holder == process.pid) return platform::RunLock::State::held;
    if (slot.holder != 0 && processRunning(slot.holder)) return platform::RunLock::State::heldElsewhere;
    slot = RunLockSlot{};
    slot.holder = process.pid;
    return platform::RunLock::State::held;
}

// The holder answers on its main queue, from its event loop; the asking launch waits on the clock.
void World::putQuestion(RunLockSlot& slot, const std::shared_ptr<Question>& question) {
    Process* holder = processOf(slot.holder);
    if (!holder || !holder->platform) return;
    // The block has its own copies of the question and the answer function, so both outlive the
    // asker's wait and a cleared slot.
    holder->platform->main().async([this, question, answer = slot.answer] {
        question->reply = answer();
        if (question->waiting && question->asker) scheduler_.wake(*question->asker);
    });
}

platform::RunLock::Reply World::askRunLock(Process& process, double seconds) {
    RunLockSlot& slot = runLockSlot(process);
    if (slot.foreign) return platform::RunLock::Reply::notARun;
    const int holder = slot.holder;
    if (holder == 0 || !processRunning(holder)) return platform::RunLock::Reply::quitting;
    auto question = std::make_shared<Question>();
    question->asker = scheduler_.current();
    if (slot.answer)
        putQuestion(slot, question);
    else
        slot.asked.push_back(question);
    slot.waiting.push_back(question);
    // Runs on return and also when Killed unwinds the stack, so that nobody later wakes this
    // thread through the question.
    struct Leave {
        const std::shared_ptr<Question>& question;
        ~Leave() { question->waiting = false; }
    } leave{question};
    // Fixed once, so a wake-up without a reply doesn't lengthen the wait.
    const double until = scheduler_.now() + seconds;
    while (!question->reply && runLockSlot(process).holder == holder && processRunning(holder) &&
           scheduler_.now() < until)
        scheduler_.block(until);
    // A reply counts even if the holder has ended since.
    if (question->reply) return *question->reply;
    if (runLockSlot(process).holder != holder || !processRunning(holder)) return platform::RunLock::Reply::quitting;
    return platform::RunLock::Reply::noAnswer;
}

void World::serveRunLock(Process& process, std::function<platform::RunLock::Reply()> answer) {
    RunLockSlot& slot = runLockSlot(process);
    if (slot.holder != process.pid) return;
    slot.answer = std::move(answer);
    for (const auto& question : slot.asked) putQuestion(slot, question);
    slot.asked.clear();
}

// The lock is free once its holder has gone: those who wait for an answer hear it.
void World::releaseRunLocksOf(int pid) {
    for (auto& [key, slot] : runLocks_) {
        if (slot.holder != pid) continue;
        slot.holder = 0;
        slot.answer = nullptr;
        slot.asked.clear();
        for (const auto& question : slot.waiting)
            if (question->waiting && question->asker) scheduler_.wake(*question->asker);
        slot.waiting.clear();
    }
}

}  // namespace sim
