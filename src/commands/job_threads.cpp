/*
 * Starts each job on its own thread and keeps it in a list with its cancel flag and a shared done
 * marker. The job's thread sets the marker as its last act; spawn uses it to reap ended threads,
 * and running to count the others. The mutex guards the list, not the jobs.
 */
#include "commands/job_threads.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

namespace garvik::commands {

JobThreads::~JobThreads() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  // Every flag is set before the first join, so the jobs wind down side by side instead of one
  // after another.
  for (auto& entry : entries) entry.cancel.set();
  for (auto& entry : entries) entry.thread.join();
}

std::expected<void, Error> JobThreads::spawn(platform::sync::CancelFlag cancel, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  join_finished();
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), done] {
      try {
        body();
      } catch (const std::exception& error) {
        // The job reports its own failures in its status; anything escaping it is a fault worth a line.
        std::cerr << "web: download job ended abnormally: " << error.what() << "\n";
      }
      done->store(true);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(Error(fmt::format("could not start a thread for the job: {}", error.what())));
  }
  entries_.push_back(Entry{std::move(cancel), std::move(done), std::move(thread)});
  return {};
}

std::size_t JobThreads::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return !entry.done->load(); }));
}

void JobThreads::join_finished() {
  // Running entries move to the front: [running A, done B, running C] becomes [A, C | B], and only
  // B is joined and erased.
  auto finished = std::stable_partition(entries_.begin(), entries_.end(),
                                        [](const Entry& entry) { return !entry.done->load(); });
  for (auto it = finished; it != entries_.end(); ++it) it->thread.join();
  entries_.erase(finished, entries_.end());
}

}  // namespace garvik::commands
