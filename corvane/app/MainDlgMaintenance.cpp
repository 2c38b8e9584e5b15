// The controller window's maintenance duties: the transfer key after a sign-in, the account
// database's check and upgrade (with retry or exit when it fails), and moving the sync folder.
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/LogTools.h"
#include "common/StrHelper.h"
#include "common/TessaryError.h"
#include "corvane/AppSettings.h"
#include "corvane/RizoDaduCommonFunc.h"
#include "corvane/SyncManager/SyncManager.h"
#include "corvane/SyncNotifyArgs.h"
#include "corvane/TaskRunner/SyncTaskRunnerContext.h"
#include "corvane/app/EngineHost.h"
#include "corvane/app/MainDlg.h"
#include "corvane/ui/FormUI.h"
#include "platform/folders.h"
#include "platform/skin/paint_manager.h"
#include "platform/text.h"
#include "src/user_db/core/sqlit_warpper.h"
#include "src/user_db/user_db_impl.h"
#include "src/user_db/user_db_upgrade.h"
#include "vaultlink/GLobalData.h"
#include "vaultlink/TransferKeyFetch.h"
#include "vaultlink/UserContext.h"

namespace {

// Slow work here runs through RunAsync and reports back to the window with posted messages.
// OpenAccountDatabase ends in WM_START_SYNC or in WM_UPDATE_DB_FAILED, whose handler tries again
// or quits. A folder move enters through the host callback, passes OnChangeSyncDir and a worker,
// and comes back as a notification that stores the folder and has the engine started on it. Heap
// records travel as message parameters: the poster owns them until the post succeeds, the handler
// afterwards. WorkerQuestions goes the opposite way and blocks a worker until the window's thread
// answers or the exit closes it.
constexpr char kSource[] = "MainDlg";

void LogLevel3(const std::string& text) { LogTools::WriteZOzadaLog(text, LogTools::LEVEL_WARN, LOG_TYPE_COMMON); }

void LogAt(const std::string& text, const char* function, int line) {
    LogTools::WriteErrorReportA(text, kSource, function, line);
}

std::wstring AppName() { return skin::CPaintManagerUI::GetSkinString(L"STR_APPNAME"); }

// The text goes to the common log and to the tray.
void NotifyDbProgress(const std::wstring& text) {
    // The text is passed as an argument, not as the format, so a percent sign in an error message
    // is printed as it is.
    LogTools::WriteLogW(L"%ls", text.c_str());
    CNotifyArgs* args = new CNotifyUpdateDbProgressArgs(text);
    CNotifyCenter::GetInstance().PostNotify(args);
}

}  // namespace

// Returns true without any fetch unless the crypto type is 1. On failure the user is told first,
// then ID_CANCEL is queued rather than handled here, so the caller gets its false and can unwind
// before the window acts on the command.
bool CMainDlg::FetchTransferKey() {
    if (GLobalData::GetInstance().GetCrytoType() != 1) return true;
    LogLevel3("Encrypt used ,begin get hex encrypt key");
    CUserContext& session = CUserContext::GetInstance();
    const UserInfo& info = session.getUserInfo();
    // The id is widened as a signed number first, so a negative one keeps its sign bits: -1
    // becomes 0xFFFFFFFFFFFFFFFF.
    TransferKeyFetch fetch(info.xid, static_cast<std::uint64_t>(static_cast<std::int64_t>(info.domain_id)));
    const ErrorNo rc = fetch.FetAndSaveKey(session.getToken());
    if (rc == Err_None) return true;
    LogTools::WriteLogA("获取加密信息失败，返回错误码【%d】", static_cast<int>(rc));
    ShowMessageBox(L"获取加密信息失败！", nullptr, AppName(), MB_ICONINFORMATION);
    platform::PostMessage(handle(), platform::kWmCommand, ID_CANCEL, 0);
    return false;
}

// Needs sync_dir_root_ and the signed-in user to be set. Paths and names are read here and
// captured by value, so the task works for this user and folder even if the session changes while
// it is queued. It returns at once; the outcome arrives as a message.
void CMainDlg::OpenAccountDatabase() {
    const std::wstring cache = RizoDaduCommonFunc::MakeSyncRoot(sync_dir_root_) + L".corvo/";
    const std::wstring user = FromUtf8(CUserContext::GetInstance().getUserInfo().user_name);
    const std::wstring domain = CAppSettings::GetInstance().GetStringItem(L"", AppSettingKeys::kDomainName, L"");
    platform::WindowHandle self = handle();
    RunAsync(
        [cache, user, domain, self] {
            static const struct {
                const wchar_t* sub;
                const char* failure;
            } kFolders[] = {{L"db", "创建快照db目录失败："},
                            {L"db/backup", "创建快照db备份目录失败："},
                            {L"db/upgrade", "创建快照db升级目录目录失败："}};
            // The parent comes before its two subfolders. A folder that cannot be made is logged
            // and the loop goes on; the version check below then decides whether the database is
            // usable. Mode 0700 keeps the folders to the owner.
            for (const auto& f : kFolders) {
                const std::string folder = ToUtf8(cache + f.sub);
                if (!platform::MakeDirs(folder, 0700))
                    LogAt(f.failure + folder + ": " + std::strerror(errno), "OpenAccountDatabaseTask", __LINE__);
            }
            const std::string path = make_user_db_path(cache, domain, user);
            user_db_upgrader upgrader(path, ToUtf8(cache) + "db/backup");
            // On the heap from the start, because on failure this same record outlives the task as
            // a message parameter.
            std::unique_ptr<TessaryError> error(new TessaryError());
            bool failed = false;
            // 1 asks for an upgrade and -1 reports an error; with any other result nothing is done
            // to the database and the start message is posted directly.
            const int check = upgrader.check_version(*error);
            if (check == 1) {
                NotifyDbProgress(L"正在升级数据库...");
                if (upgrader.upgrade(*error)) {
                    NotifyDbProgress(L"数据库升级完毕！");
                } else {
                    NotifyDbProgress(L"数据库升级失败");
                    failed = true;
                }
            } else if (check == -1) {
                NotifyDbProgress(L"检查数据库更新发生错误：" + error->message);
                failed = true;
            }
            if (!failed) {
                // The engine opens the database as it starts.
                platform::PostMessage(self, WM_START_SYNC, 0, 0);
                return;
            }
            LogAt("升级DB失败:" + ToUtf8(error->message), "OpenAccountDatabaseTask", __LINE__);
            // Ownership passes only when the post succeeds; otherwise the unique_ptr frees the
            // record as the task ends. After a successful post the record must not be read here,
            // since the handler may already have deleted it.
            if (platform::PostMessage(self, WM_UPDATE_DB_FAILED, 0, reinterpret_cast<platform::LParam>(error.get())))
                error.release();
        },
        L"数据库升级异步处理task");
}

// Only IDOK means retry; any other result leads OnUpdateDBFailed to end the program. The message
// is escaped so that markup characters in it are shown as text.
bool CMainDlg::AskRetryDatabaseUpgrade(const std::wstring& message) {
    return ShowConfirmBox(skin::EscapeMarkup(L"数据库升级失败:" + message), AppName() + L"数据库升级", L"重试",
                          L"取消") == IDOK;
}

// A retry queues the whole check again with a new error record, so the question can come back as
// often as the upgrade fails. A null lparam is accepted and gives an empty message.
void CMainDlg::OnUpdateDBFailed(platform::LParam lparam) {
    LogLevel3("DB升级失败后重试消息弹出");
    std::wstring message;
    {
        // The inner scope frees the record before the question opens, however long the user leaves
        // the box standing.
        std::unique_ptr<TessaryError> error(reinterpret_cast<TessaryError*>(lparam));
        if (error) message = error->message;
    }
    if (AskRetryDatabaseUpgrade(message)) {
        LogAt("DB升级失败后重试", "CMainDlg::OnUpdateDBFailed", __LINE__);
        OpenAccountDatabase();
        return;
    }
    LogAt("取消重试升级，退出程序", "CMainDlg::OnUpdateDBFailed", __LINE__);
    platform::PostQuitMessage(0);
}

void CMainDlg::OnChangeSyncDir(platform::LParam lparam) {
    std::wstring folder;
    {
        // Takes over the string that post_change_sync_dir allocated, so it is freed on each path,
        // including the early return for an empty folder.
        std::unique_ptr<std::wstring> owned(reinterpret_cast<std::wstring*>(lparam));
        if (owned) folder = *owned;
    }
    LogTools::WriteLogA("切换同步目录事件响应...");
    if (folder.empty()) return;
    if (CFormUI* list = CFormUI::FindFormByClassName(L"SyncListDlg")) list->ShowWindow(false);
    RunAsync(
        [folder] {
            LogTools::WriteLogA("开始异步执行切换同步目录...");
            // The engine is stopped before the folder changes, and on the worker, so the window's
            // thread does not wait for either step.
            SyncManager::GetInstance().Stop(false);
            // Success ends in "sync.dir.change".
            if (!RizoDaduCommonFunc::SetSyncDir(folder))
                LogAt("切换同步目录失败，RizoDaduCommonFunc::SetSyncDir失败", "ChangeSyncDirTask", __LINE__);
        },
        nullptr);
}

// Each path returns true, so the event counts as handled even when its arguments have another type
// or the engine already runs on the new folder.
bool CMainDlg::OnSyncDirChangeNotify(CNotifyArgs* args) {
    auto* change = dynamic_cast<CNotifyDirChangeArgs*>(args);
    if (!change) return true;
    LogTools::WriteLogW(L"更换同步目录：from【%ls】to 【%ls】", change->m_strOldDir.c_str(), change->m_strNewDir.c_str());
    const std::wstring user = FromUtf8(CUserContext::GetInstance().getUserInfo().user_name);
    // The setting's key starts with the user name, which gives each user a folder of their own.
    // Without a name the key would be the bare suffix, shared by all, so nothing is stored.
    if (!user.empty())
        CAppSettings::GetInstance().SetItem(L"", user + AppSettingKeys::kSyncDirSuffix, change->m_strNewDir);
    // The engine's own start sets its folder up too: nothing to restart then.
    if (engine_host::IsEngineStarted() && platform::AsciiIEquals(engine_host::StartedRoot(), change->m_strNewDir))
        return true;
    // Set before the start message is queued: OpenAccountDatabase derives the database's place
    // from this member.
    sync_dir_root_ = change->m_strNewDir;
    // The first folder of this sign-in (chosen in the sync directory dialog): the sign-in's
    // remaining start-up runs now.
    if (change->m_strOldDir.empty() && start_lan_service)
        start_lan_service(CUserContext::GetInstance().getUserInfo().domain_id);
    // The old engine must be down before the messages below are posted, since they lead to a start
    // on the new folder.
    engine_host::StopEngine();
    if (CFormUI* list = CFormUI::FindFormByClassName(L"SyncListDlg")) list->ShowWindow(false);
    // The tree is offered only when existing data is not reused and its form is registered;
    // otherwise nothing would start the engine, so the start is posted directly. The command value
    // carries 1 in its high word: 2083 | 65536 = 67619.
    if (change->m_bReuseData || !HasFormFactory(L"SelectSyncTreeDlg")) {
        platform::PostMessage(handle(), WM_START_SYNC, 0, 0);
    } else {
        // The selective-sync window starts the engine when it is left.
        platform::PostMessage(handle(), platform::kWmCommand, CMD_SELECT_SYNC_TREE | (1u << 16), 1);
    }
    return true;
}

int CMainDlg::AskUser(const std::wstring& text, const std::wstring& title, int style) {
    UserQuestion question{text, title == L"STR_APPNAME" ? AppName() : title, style};
    // The window's own thread asks directly. If it waited in Ask, it would block the very thread
    // that has to deliver the answer.
    if (platform::GetWindowThreadId(handle()) == platform::CurrentThreadId()) return OnAskUser(question);
    // Windows belong to the UI thread: a worker's question is asked there while it waits. The
    // worker does not wait inside SendMessage: the exit, which waits for the pool on the UI
    // thread (perhaps under this very question's box), must be able to answer it.
    platform::WindowHandle self = handle();
    return questions_.Ask(question, [self](std::uint64_t id) {
        return platform::PostMessage(self, WM_ASK_USER, static_cast<platform::WParam>(id), 0);
    });
}

int CMainDlg::OnAskUser(const UserQuestion& question) {
    return ShowMessageBox(skin::EscapeMarkup(question.text), nullptr, question.title, question.style);
}

// The entry is stored before its id is posted, because the window's thread may call Take before
// post returns. Only this method erases an entry, so it stays valid during the wait.
int WorkerQuestions::Ask(const UserQuestion& question, const std::function<bool(std::uint64_t id)>& post) {
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return -1;
        // Ids count up from 1 and are not handed out again, so a late answer to a finished
        // question cannot reach a newer one.
        id = next_id_++;
        waiting_[id].question = question;
    }
    // Called without the mutex, which Take and Answer need on the window's thread.
    const bool posted = post(id);
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so an answer or a Close that came first is not
    // missed. A question that was not queued skips the wait, as nobody would answer it.
    if (posted) answered_.wait(lock, [&] { return closed_ || waiting_[id].answered; });
    const Waiting& mine = waiting_[id];
    // An answer recorded before Close still counts; only an unanswered question gives -1.
    const int answer = mine.answered ? mine.answer : -1;
    waiting_.erase(id);
    return answer;
}

// The taken mark keeps a repeated message for the same id from opening a second box. The entry
// stays in the map so that Answer can find it.
bool WorkerQuestions::Take(std::uint64_t id, UserQuestion* question) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(id);
    if (closed_ || it == waiting_.end() || it->second.taken) return false;
    it->second.taken = true;
    *question = it->second.question;
    return true;
}

void WorkerQuestions::Answer(std::uint64_t id, int answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(id);
    if (closed_ || it == waiting_.end()) return;
    it->second.answered = true;
    it->second.answer = answer;
    // All waiting workers share one condition variable, so each is woken to check its own entry;
    // waking just one could pick the wrong worker.
    answered_.notify_all();
}

// Entries are left in place: each woken worker still reads and erases its own. Calling it again
// changes nothing.
void WorkerQuestions::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    answered_.notify_all();
}

// show_message captures this, so the host must not be called after the controller is gone; the
// other callbacks hold at most the window handle.
void CMainDlg::InstallSyncDirHost() {
    RizoDaduCommonFunc::SyncDirHost host;
    host.show_message = [this](const std::wstring& text, const std::wstring& title, int style) {
        return AskUser(text, title, style);
    };
    platform::WindowHandle self = handle();
    host.post_change_sync_dir = [self](const std::wstring& folder) {
        // The handler runs after this call has returned, when the caller's string may no longer
        // exist, so it gets its own copy. A failed post deletes the copy and reports false.
        auto* copy = new std::wstring(folder);
        if (platform::PostMessage(self, WM_SYNC_DIR_CHANGED, 0, reinterpret_cast<platform::LParam>(copy))) return true;
        delete copy;
        return false;
    };
    host.reset_runner_context = [] { CTaskRunnerContext::GetInstance()->Reset(); };
    host.root_relative_path = [](const std::wstring& path) {
        return CTaskRunnerContext::GetInstance()->GetRootRelativePath(path);
    };
    host.table_name_by_local_path = [](const std::wstring& path) {
        return CTaskRunnerContext::GetInstance()->GetTableNameByLocalPath(path);
    };
    // Gives null when no database is open, the table is missing, the query fails or no row
    // matches. The shared pointers keep database and table alive during the query.
    host.cache_item = [](const std::string& table_name, const std::wstring& relative) {
        tessary::filesystem::xfile_ptr found;
        const std::shared_ptr<user_db> database = user_db_holder::instance().get();
        const std::shared_ptr<db_table> table = database ? database->get_table(table_name) : nullptr;
        if (!table) return found;
        auto key = std::make_shared<tessary::filesystem::xfile>();
        key->path = relative;
        std::vector<boost::any> rows;
        std::string error;
        if (!sqlit_warpper::is_error_code(table->locked_select_by_key(boost::any(key), rows, error)) && !rows.empty())
            found = boost::any_cast<tessary::filesystem::xfile_ptr>(rows.front());
        return found;
    };
    RizoDaduCommonFunc::SetSyncDirHost(host);
    sync_dir_host_installed_ = true;
}
