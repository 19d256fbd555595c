// Masking the bot token: every echo a server or a proxy on the way may give
// back, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "telegram/token_mask.hpp"

namespace {

// Default token of the cases. The texts below quote pieces of it raw, re-cased and
// percent-encoded, and the expected outputs depend on it.
const std::string TOKEN = "4839574812:AAFd39kkdpWt3ywyRZergyOLMaJhac60qc";

// One masking case: the input, the exact expected output, and the token to mask.
struct MaskCase {
    // Also used as the test name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string text;
    std::string masked;
    // Overridden only where a case needs an empty token or one of its own. A token without a colon
    // is masked as if all of it were the secret.
    std::string token = TOKEN;
    // Found by argument-dependent lookup, so gtest prints the case name rather than the struct's
    // bytes.
    friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
};

// Each case in the list below runs as its own test.
class MaskToken : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskToken, MasksEveryEchoAndLeavesTheRest) {
    // The whole output is compared, so text outside an echo must come back byte for byte, with its
    // letter case and stray percent signs as given.
    EXPECT_EQ(TgBot::maskToken(GetParam().text, GetParam().token), GetParam().masked);
}

// An echo is found raw, in any letter case, and under one, two or three layers of
// percent-encoding, mixed freely. A run of at least eight characters of the part after the colon
// is masked wherever it is cut, as is the id and colon followed by one of them. A shorter secret
// is masked only when whole. The id alone, or seven characters, is left as is. Runs that touch or
// overlap become one marker, and an empty token changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Echoes, MaskToken,
    testing::Values(
        MaskCase{"Raw", "POST /bot4839574812:AAFd39kkdpWt3ywyRZergyOLMaJhac60qc/getMe", "POST /bot<token>/getMe"},
        MaskCase{"TwiceAtTheEdges",
                 "4839574812:AAFd39kkdpWt3ywyRZergyOLMaJhac60qc is not 4839574812:AAFd39kkdpWt3ywyRZergyOLMaJhac60qc",
                 "<token> is not <token>"},
        MaskCase{"ColonEncoded", "/bot4839574812%3aAAFd39kkdpWt3ywyRZergyOLMaJhac60qc/x", "/bot<token>/x"},
        MaskCase{"ColonEncodedTwice", "/bot4839574812%253AAAFd39kkdpWt3ywyRZergyOLMaJhac60qc/x", "/bot<token>/x"},
        MaskCase{"EveryByteEncoded",
                 "/bot%34%38%33%39%35%37%34%38%31%32%3A%41%41%46%64%33%39%6B%6B%64%70%57%74%33%79%77%79%52%5A%65%72"
                 "%67%79%4F%4C%4D%61%4A%68%61%63%36%30%71%63/x",
                 "/bot<token>/x"},
        MaskCase{"EveryByteEncodedTwice",
                 "/bot%2534%2538%2533%2539%2535%2537%2534%2538%2531%2532%253A%2541%2541%2546%2564%2533%2539%256B"
                 "%256B%2564%2570%2557%2574%2533%2579%2577%2579%2552%255A%2565%2572%2567%2579%254F%254C%254D%2561"
                 "%254A%2568%2561%2563%2536%2530%2571%2563/x",
                 "/bot<token>/x"},
        MaskCase{"LowerCased", "not found: /bot4839574812:aafd39kkdpwt3ywyrzergyolmajhac60qc/getme",
                 "not found: /bot<token>/getme"},
        MaskCase{"UpperCasedAndEncoded", "/BOT4839574812%3AAAFD39KKDPWT3YWYRZERGYOLMAJHAC60QC/X", "/BOT<token>/X"},
        MaskCase{"SecretAlone", "key AAFd39kkdpWt3ywyRZergyOLMaJhac60qc refused", "key <token> refused"},
        MaskCase{"SecretAloneLowerCased", "key aafd39kkdpwt3ywyrzergyolmajhac60qc refused", "key <token> refused"},
        MaskCase{"CutAfterEightOfTheSecret", "GET /bot4839574812:AAFd39kk... (truncated)", "GET /bot<token>... (truncated)"},
        MaskCase{"CutOneAfterTheColon", "GET /bot4839574812:A", "GET /bot<token>"},
        MaskCase{"CutSecretAloneOfEight", "path AAFd39kk...", "path <token>..."},
        MaskCase{"CutSecretAloneEncoded", "path %41%41%46%64%33%39%6b%6b...", "path <token>..."},
        MaskCase{"EchoEndsWhereTheTextDiffers", "/bot4839574812:AAFd39kkdpWtXYZ", "/bot<token>XYZ"},
        // Not the token: the bot's id is public, and a run of the secret
        // this short may occur by chance.
        MaskCase{"IdAlone", "bot 4839574812: no such method", "bot 4839574812: no such method"},
        MaskCase{"SevenOfTheSecret", "code AAFd39k here", "code AAFd39k here"},
        MaskCase{"PercentSignsOnly", "100% done, %zz %4", "100% done, %zz %4"},
        MaskCase{"NoToken", "Bad Gateway", "Bad Gateway", ""},
        MaskCase{"TokenWithoutColon", "/botS3CRETKEY-x9/, s3cretke and S3CRETK", "/bot<token>/, <token> and S3CRETK", "S3CRETKEY-x9"},
        // Cut from the left or in the middle: any eight of the secret.
        MaskCase{"CutFromTheLeft", "GET /bot...kkdpWt3ywyRZergyOLMaJhac60qc/getMe", "GET /bot...<token>/getMe"},
        MaskCase{"EightFromTheMiddle", "x ywyRZerg y", "x <token> y"},
        MaskCase{"MiddleRunEncodedAndMixed", "x %79%2577y%25%35%32Zerg y", "x <token> y"},
        MaskCase{"EveryByteEncodedThreeTimes",
                 "[%25%32%35%25%33%34%25%33%31%25%32%35%25%33%34%25%33%31%25%32%35%25%33%34%25%33%36%25%32%35%25%33"
                 "%36%25%33%34%25%32%35%25%33%33%25%33%33%25%32%35%25%33%33%25%33%39%25%32%35%25%33%36%25%34%32%25"
                 "%32%35%25%33%36%25%34%32]",
                 "[<token>]"},
        MaskCase{"EncodedWithAPrefixPercentInFront", "100%%41AFd39kk", "100%<token>"},
        MaskCase{"RawNextToAnEscapeItCouldJoin", "50%AAFd39%6bkd", "50%<token>"},
        // Echoes that run into each other, or overlap, are masked whole.
        MaskCase{"EchoesRunIntoEachOther", "abcdefghabcdefgha", "<token>", "1:abcdefgha"},
        MaskCase{"EchoesOverlap", "[abababababab]", "[<token>]", "1:abababab"},
        MaskCase{"TwoEchoesApart", "AAFd39kk, then ZergyOLMa", "<token>, then <token>"},
        MaskCase{"ShortSecretWhole", "/bot7:ab/ and ab, a", "/bot<token>/ and <token>, a", "7:ab"}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

}  // namespace
