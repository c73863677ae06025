#include "speech/model/SpeechLanguagePolicy.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/Text.hpp"
#include "speech/model/SpeechScalars.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {

// Characters whose presence marks Chinese text as written in traditional script. The table is fixed: a character
// outside it (國, 家) leaves a text simplified even when it has a simplified form, and one inside it (著) marks a
// text although simplified text writes it too. Repetitions are harmless: it is read into a sorted set once.
constexpr std::string_view kTraditionalMarkerTable =
    "體臺灣萬與專業東絲兩嚴個豐臨為麗舉義烏樂喬習鄉書買亂爭於雲亞產畝親億僅從倉儀價眾"
    "優會傘偉傳傷倫偽佇佈佔併來侶俠係俁倆倉們傾僑僱億儘償優儲兒兌黨蘭關興養獸內岡冊寫"
    "軍農馮沖決況凍淨準涼減湊凜幾鳳憑凱擊劃劉則剛創刪別劊劍劑勁動務勝勞勢勳匯區協單賣"
    "盧衛卻廠廳歷厲壓厭廁廂廈廚廢廣莊慶庫應廟龐開異棄張彌彎彈強歸錄徑復徵徹恆惡惱惲愛"
    "愜愷愴愷愾態慘慚慣慤慮慳慶憂憑懇懷懶戀戰戲戶拋挾捨掃掄掙掛採揀揚換揮損搶擔據擴擺"
    "攜攝攤攪攬敗敘敵數斂斃斕斷無時曆書會朧東條來楊極榮槍樹橋機檔檢樓標樣權歡歲歷殘毆"
    "氣漢湯溝滅滬滿漁潔潛潤澀濃濟濤瀏瀕灘灣為無煉煙煩燈燒營燦爐爭爾牆牘獨獲獵現琺瑣瓊"
    "產畫當異疇療瘋癒發盜盤眾睏矚礦碼磚禮禱離種積穩窮窯競筆筍節範築簡簽籌籤糧糾紀約紅"
    "紋納紐純紗紙級紛紡終組結絕絞統絲絹綁經綜綠維綱網緊緒線緣編緩緯練縣縫縮績織繞繡繼"
    "續纏纖缽罰罵職聯聰聲聽肅脅膽臉臺與舉艦藝節華萊萬葉著葦蒼蓋蓮蔣蔔蕭藍薦薩蘇蘊號虧"
    "蟲蠶蠻術衛裝裡補製複見規視覺覽觀觸訂計訊討訓託記訥許設訪訣證評詞詠詢該詳誇誌認誤"
    "說課調談請諒論諱謀謂謝譯議讀變讓豐貓貝負財責貢貧貨販貪貫責貯貴貸費貼貿賀賓賣賜賞"
    "賠賢賬賭購贊趕趙跡踐車軌軍軒軟轉輪輸辭邊遙郵鄧鄭醞醫釋釐鐘鋼錄錢錦鎖鎮鏡長門閃閉"
    "問閒間開閏閣閥閱隊陽陰陣階險隨隱雙雜雞離難雲電靈靜響頁頂頃項順須頑頓頗領頭頻題顏"
    "額風飛飯飲飾餅館馬駕駛騎騰驅驗驚髮鬥魚鳥鳴麥黃點齊齒龍龜";

const std::vector<char32_t>& traditionalMarkers() {
  static const std::vector<char32_t> markers = [] {
    auto scalars = text::decodeUtf8(kTraditionalMarkerTable).value_or(std::u32string{});
    std::vector<char32_t> sorted(scalars.begin(), scalars.end());
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return sorted;
  }();
  return markers;
}

bool isKana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF); }

bool isHangul(char32_t c) {
  return (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF);
}

bool isHanIdeograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

}  // namespace

SpeechLanguagePolicy::SpeechLanguagePolicy(DominantLanguage dominantLanguage)
    : dominantLanguage_(std::move(dominantLanguage)) {}

std::optional<std::string> SpeechLanguagePolicy::concreteLanguage(std::string_view text,
                                                                  std::optional<std::string_view> explicitTag) const {
  if (explicitTag) return VoiceLanguageContract::normalizeConcrete(*explicitTag);
  if (speechAnyScalar(text, isKana)) return "ja";
  if (speechAnyScalar(text, isHangul)) return "ko";
  if (speechAnyScalar(text, isHanIdeograph)) {
    return containsTraditionalChineseMarker(text) ? "zh-Hant" : "zh-Hans";
  }
  if (dominantLanguage_) {
    if (auto recognized = dominantLanguage_(text)) {
      if (auto concrete = VoiceLanguageContract::normalizeConcrete(*recognized)) return concrete;
    }
  }
  return "en";
}

bool SpeechLanguagePolicy::containsTraditionalChineseMarker(std::string_view text) {
  const auto& markers = traditionalMarkers();
  for (auto character : text::graphemes(text)) {
    const auto scalars = text::decodeUtf8(character);
    if (scalars && scalars->size() == 1 && std::ranges::binary_search(markers, (*scalars)[0])) return true;
  }
  return false;
}

}  // namespace roridud
