// Stands in for WebView2Loader.dll on a machine without the WebView2 runtime, where the real
// loader is there but finds no runtime. NIM_FAKE_WEBVIEW2=late answers the failure through
// the completion handler instead of at once.
#include "win_webview2_api.hpp"

#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR, IUnknown*, nim::wv2::EnvironmentCompleted* handler) {
    const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    wchar_t mode[16] = {};
    if (GetEnvironmentVariableW(L"NIM_FAKE_WEBVIEW2", mode, 16) > 0 && lstrcmpW(mode, L"late") == 0 && handler) {
        handler->Invoke(missing, nullptr);
        return S_OK;
    }
    return missing;
}
