/*
 * Carries the progress and cancel answers of a remote call between the task and its creator, and
 * turns result codes into display text. The two callbacks each forward to their delegate if one is
 * set and otherwise return a fixed answer. The text lookup is independent of them: it is static
 * and searches a constant table.
 */
#include "corvane/NetTaskBase.h"

#include <algorithm>
#include <iterator>

namespace {

struct ErrorText {
    int code;
    const wchar_t* text;
};

// Sorted by code.
const ErrorText kErrorTexts[] = {
    {0, L"成功"},
    {1, L"HTTP无返回数据"},
    {3, L"返回数据错误"},
    {4, L"未知失败"},
    {5, L"未知失败"},
    {6, L"网络连接失败"},
    {7, L"无法解析主机"},
    {8, L"用户取消"},
    {9, L"参数错误"},
    {10, L"文件系统错误"},
    {12, L"文件不存在"},
    {13, L"服务器未知错误"},
    {14, L"解析服务器返回值出错"},
    {15, L"本地磁盘空间不足"},
    {28, L"网络连接超时"},
    {400, L"400请求出错"},
    {404, L"404页面无法找到"},
    {502, L"502 Bad Gateway"},
    {1001, L"服务器未知错误"},
    {1003, L"API缺少参数"},
    {1004, L"API参数无效"},
    {1005, L"无权调用该API接口"},
    {1006, L"客户端不支持超管登录"},
    {1100, L"数据库错误"},
    {1106, L"并发错误"},
    {2001, L"会话过期，需要重新登录"},
    {2003, L"账户或密码不正确"},
    {2009, L"账号被锁定"},
    {4001, L"用户空间不足"},
    {4002, L"文件名无效"},
    {4004, L"不允许此类操作"},
    {4008, L"文件不存在或不允许此类操作"},
    {4056, L"File create unsuccessfully"},
    {4058, L"文件已被锁定"},
    {9105, L"用户取消"},
    {9106, L"文件冲突"},
    {9107, L"父节点不存在"},
    {9108, L"依赖任务失败"},
    {9109, L"名称冲突"},
    {9110, L"文件被占用"},
    {9111, L"文件拒绝访问"},
    {9112, L"路径过长"},
};

}  // namespace

CNetTaskBase::CNetTaskBase() = default;

CNetTaskBase::~CNetTaskBase() {
    m_cancel = nullptr;
    m_progress = nullptr;
}

bool CNetTaskBase::OnProgress(ProgressType type, double total, double done, double speed) {
    // Calling an empty std::function throws, so the delegate is tested first.
    if (m_progress) return m_progress(type, total, done, speed);
    return true;
}

bool CNetTaskBase::IsCancel() {
    if (m_cancel) return m_cancel();
    return false;
}

std::wstring CNetTaskBase::GetErrorDesc(int code) {
    // The binary search needs the table in ascending order; a misplaced row could make codes
    // unfindable. Code 11 stops at the row for 12, differs from it and gives an empty string; 9113
    // runs to the end, which must be tested before the row is read.
    auto it = std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), code,
                               [](const ErrorText& e, int c) { return e.code < c; });
    if (it == std::end(kErrorTexts) || it->code != code) return std::wstring();
    return it->text;
}
