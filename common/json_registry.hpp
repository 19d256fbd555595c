// A small JSON settings file kept in memory and written back, whole and
// atomically, after every change. One registry is shared by the main thread
// and the connector threads; each operation is one indivisible step.
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/console.hpp"
#include "common/json_file.hpp"

namespace quvix {

class JsonRegistry {
 public:
  JsonRegistry(const std::filesystem::path& path, const bool& create_if_missing) : path(path) {
    if (create_if_missing && !std::filesystem::exists(path)) {
      if (path.has_parent_path()) commons::create_private_folders(path.parent_path());
      // It will hold the bot token and the password: readable by the owner only.
      // A failed creation shows as the read failure below.
      try {
        commons::write_file_atomically(path, "{}", 0600);
      } catch (const std::runtime_error&) {
      }
    }
    // A settings file may hold secrets: a parse error names the fault and
    // its position, never the text read up to it.
    data = commons::read_json_file(path, commons::parser_text::withheld);
  }

  JsonRegistry(const JsonRegistry&) = delete;
  JsonRegistry& operator=(const JsonRegistry&) = delete;

  bool contains(const std::string& key) const {
    std::shared_lock lock(mutex);
    return data.is_object() && data.contains(key);
  }

  // A missing key, or a value of another type, throws the JSON library's error.
  std::string get_string(const std::string& key) const {
    std::shared_lock lock(mutex);
    return data.at(key).get<std::string>();
  }

  bool get_bool(const std::string& key) const {
    std::shared_lock lock(mutex);
    return data.at(key).get<bool>();
  }

  // Sets the member and rewrites the file before returning. When the file
  // cannot be rewritten the change stays in memory, the old file stays whole
  // and the failure is reported on the console.
  void set_bool(const std::string& key, const bool& value) {
    std::string failure;
    {
      std::scoped_lock saving(save_mutex);
      std::string text;
      {
        std::unique_lock lock(mutex);
        if (data.is_null()) data = nlohmann::json::object();
        data[key] = value;  // on an array or a scalar: the library's type error, nothing changes
        text = dump_locked(failure);
      }
      if (failure.empty()) failure = write(text);
    }
    report(failure);
  }

  void save() const {
    std::string failure;
    {
      std::scoped_lock saving(save_mutex);
      std::string text;
      {
        std::shared_lock lock(mutex);
        text = dump_locked(failure);
      }
      if (failure.empty()) failure = write(text);
    }
    report(failure);
  }

  // Writes the file again when an earlier rewrite failed and a change is
  // held in memory only. True once the file holds every change; a rewrite
  // that fails again is reported and gives false.
  bool save_unsaved() const {
    std::string failure;
    bool saved = true;
    {
      std::scoped_lock saving(save_mutex);
      if (!unsaved) return true;
      std::string text;
      {
        std::shared_lock lock(mutex);
        text = dump_locked(failure);
      }
      if (failure.empty()) failure = write(text);
      saved = !unsaved;
    }
    report(failure);
    return saved;
  }

 private:
  // The two below run under save_mutex and keep `unsaved` up to date.
  std::string dump_locked(std::string& failure) const {
    try {
      return data.dump();
    } catch (const std::exception& e) {
      unsaved = true;
      failure = kept_in_memory("Can't write file \"" + path.string() + "\": " + e.what());
      return {};
    }
  }

  // Returns the report of a failed rewrite, or an empty text.
  std::string write(const std::string& text) const {
    try {
      commons::write_file_atomically(path, text);
      unsaved = false;
      return {};
    } catch (const commons::folder_sync_error& e) {
      unsaved = false;  // the file holds the change
      return std::string("Settings change saved, but it may not survive a crash:\r") + e.what();
    } catch (const std::exception& e) {
      unsaved = true;
      return kept_in_memory(e.what());
    }
  }

  static std::string kept_in_memory(const std::string& reason) {
    return "Settings change kept in memory only:\r" + reason;
  }

  // Reported after the registry's locks are released.
  static void report(const std::string& failure) {
    if (!failure.empty()) console::error(failure, "ERROR");
  }

  std::filesystem::path path;
  nlohmann::json data;
  // Guards `data`; readers share it. The file is written outside it, so
  // readers on connector threads never wait for a disk sync.
  mutable std::shared_mutex mutex;
  // Held by a change from its update through its file write: saves never
  // overlap, and the file always ends with the latest state.
  mutable std::mutex save_mutex;
  // A change lives in memory only: the last rewrite failed. Guarded by save_mutex.
  mutable bool unsaved = false;
};

}  // namespace quvix
