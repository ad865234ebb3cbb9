#pragma once

#include <string_view>

namespace bench {

// What curl sends for GET /clock.
constexpr std::string_view typicalRequest = "GET /clock HTTP/1.1\r\nHost: localhost:5050\r\n"
                                            "User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";

// What a browser sends: a longer target and long field values, where the vector runs matter.
constexpr std::string_view browserRequest =
    "GET /clock?utm_source=newsletter&utm_medium=email&utm_campaign=spring HTTP/1.1\r\n"
    "Host: localhost:5050\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;"
    "q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Cookie: session=3f2a9c1e8b7d4a6f0e5c2b1a9d8e7f6c; theme=dark; consent=yes; "
    "id=0123456789abcdef\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Sec-Fetch-Site: none\r\n\r\n";

} // namespace bench
