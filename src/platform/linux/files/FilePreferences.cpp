#include "platform/linux/files/FilePreferences.hpp"

#include <exception>
#include <utility>

#include "base/AppPaths.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud {

FilePreferences::FilePreferences(std::filesystem::path url, std::function<void(std::string_view)> log)
    : url_(std::move(url)), log_(std::move(log)) {
  try {
    const Bytes bytes = SecureLocalFile::read(url_.filename().string(), url_.parent_path(), maximumBytes);
    const json::Value document = json::parse(ByteView(bytes));
    for (const auto& [key, member] : json::asObject(document).items()) values_[key] = json::write(member);
  } catch (const SecureLocalFileFailure& failure) {
    if (failure.code() == SecureLocalFileError::notFound) return;
    if (log_) log_(std::string("偏好设置文件无法读取，按未设置处理：") + failure.what());
  } catch (const std::exception& error) {
    values_.clear();
    if (log_) log_(std::string("偏好设置文件内容无效，按未设置处理：") + error.what());
  }
}

std::filesystem::path FilePreferences::defaultURL() { return AppPaths::applicationSupport() / "preferences.json"; }

std::optional<std::string> FilePreferences::value(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void FilePreferences::set(std::string_view key, std::string jsonText) {
  const std::lock_guard lock(mutex_);
  json::Value document = json::Value::object();
  try {
    const json::Value value = json::parse(jsonText);
    for (const auto& [known, text] : values_) {
      if (known != key) document[known] = json::parse(text);
    }
    document[std::string(key)] = value;
    values_[std::string(key)] = json::write(value);
  } catch (const std::exception& error) {
    if (log_) log_(std::string("偏好设置的值不是 JSON，未保存：") + error.what());
    return;
  }
  try {
    const std::string text = json::write(document);
    SecureLocalFile::atomicWrite(asBytes(text), url_, maximumBytes);
  } catch (const std::exception& error) {
    if (log_) log_(std::string("偏好设置未能写入，本次运行内有效：") + error.what());
  }
}

}  // namespace roridud
