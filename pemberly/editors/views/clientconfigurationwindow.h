#pragma once
// The client list window (CClientConfigurationDlg's view) and the opener of the client windows:
// the edit window, the template question, the options, audio settings and selector editors run
// modally from here.

#include "pemberly/editors/clientconfigurationdlg.h"
#include "pemberly/shell/views/qtprompts.h"

#include <QDialog>

#include <array>

class QPushButton;
class QTableWidget;
class QTimer;

class ClientConfigurationWindow : public QDialog, private IClientEditors {
    Q_OBJECT
public:
    /** `debug`: the console's "/Debug" flag, for the audio settings window. */
    ClientConfigurationWindow(CServerConnection& connection, IConsolePrompts& prompts, QWidget* parent = nullptr,
                              bool debug = false);
    ~ClientConfigurationWindow() override;
    CClientConfigurationDlg& Presenter() { return m_presenter; }

private:
    bool EditClient(int& client, int copyFrom) override;
    TemplateQueryResult QueryTemplate() override;
    bool EditOptions(int dialogTemplate, int client) override;
    bool EditAudioSettings(int client) override;
    bool EditSelectorAssignments(int client, int labelId) override;

    void Show();
    std::vector<int> SelectedRows() const;

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    bool m_debug;
    CClientConfigurationDlg m_presenter;
    QTableWidget* m_list;
    QPushButton* m_add;
    QPushButton* m_edit;
    QPushButton* m_delete;
    QPushButton* m_duplicate;
    QPushButton* m_options;
    QPushButton* m_audioSettings;
    QPushButton* m_selectorAssignments;
    std::array<QPushButton*, kTemplateKindCount> m_link{};
    std::array<QPushButton*, kTemplateKindCount> m_unlink{};
    QTimer* m_tick;
    bool m_showing = false;
};
