/*
 * Holds the fixed wording of screen context: one sentence for each error and the title terms that
 * mark a window as private. Both functions return views or references to static storage, so
 * callers need not copy the result to keep it.
 */
#include "screen/ScreenContextVocabulary.hpp"

namespace roridud {

std::string_view describe(ScreenContextError error) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new error that has no sentence yet.
  switch (error) {
    case ScreenContextError::notEnabled: return "Screen context is not enabled.";
    case ScreenContextError::noEligibleWindow: return "No eligible frontmost window is available.";
    case ScreenContextError::deniedByPolicy: return "The frontmost window is excluded by screen-context policy.";
    case ScreenContextError::captureUnavailable: return "Sparse ScreenCaptureKit capture is unavailable.";
    case ScreenContextError::emptyRecognition: return "No useful text was recognized in the selected window.";
    case ScreenContextError::windowChanged: return "The selected window changed before context could be accepted.";
    case ScreenContextError::browserIdentityUnavailable: return "The active browser tab URL could not be verified.";
    case ScreenContextError::privateBrowserWindow: return "Private browser windows are excluded from screen context.";
    case ScreenContextError::browserIdentityTimedOut: return "The active browser tab identity check timed out.";
    case ScreenContextError::captureInvalidated:
      return "Screen context was disabled or paused while capture was in flight.";
    case ScreenContextError::secureInputActive: return "Secure Event Input is active; screen context is unavailable.";
    case ScreenContextError::ocrWorkerBusy: return "The bounded screen OCR worker is already processing a frame.";
    case ScreenContextError::ocrTimedOut: return "Screen text recognition exceeded its hard deadline.";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer.
  return "Screen context failed.";
}

// The set is built on the first call, which C++ makes safe when several threads arrive together,
// and the same object is returned afterwards.
const std::set<std::string>& defaultDeniedTitleTerms() {
  // New terms must be lower case, because titles are lower-cased before the search: "Wallet" would
  // never match, while "wallet" finds "My Wallet". A term listed twice is stored once.
  static const std::set<std::string> terms{
      "private browsing", "private window", "incognito", "inprivate", "guest mode", "password", "passkey", "keychain",
      "bank account", "wallet", "authentication code", "one-time code",
      // The same in Chinese: private and incognito browsing, guest mode, password (and its older word), passkey,
      // keychain, bank account (both spellings of 账户 and 账号), wallet, verification and authentication codes,
      // dynamic codes; one-time passwords are passwords.
      "无痕", "隐私浏览", "隐私窗口", "隐身窗口", "访客模式", "密码", "口令", "通行密钥", "钥匙串", "银行账户", "银行帐户",
      "银行账号", "银行帐号", "钱包", "验证码", "认证码", "动态码",
      // Traditional forms.
      "無痕", "隱私瀏覽", "隱私視窗", "隱身視窗", "訪客模式", "密碼", "通行密鑰", "鑰匙圈", "銀行帳戶", "銀行賬戶",
      "銀行帳號", "錢包", "驗證碼", "認證碼", "動態碼"};
  return terms;
}

}  // namespace roridud
