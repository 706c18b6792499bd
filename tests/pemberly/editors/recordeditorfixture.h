#pragma once
// The audio settings and options editors against the real server on the records configuration
// (support/clientrecordsconfiguration.h): editors opened and loaded, the server's records asked
// for on the same connection (so every earlier message has been applied), the file after SIGTERM.

#include "editorfixture.h"

#include "pemberly/editors/clientconfigurationaudiosettingsdlg.h"
#include "pemberly/editors/clientconfigurationoptionsdlg.h"
#include "support/clientrecordsconfiguration.h"

class RecordEditorTest : public EditorTest {
protected:
    void StartRecords()
    {
        ASSERT_TRUE(recordsfixture::WriteRecordsConfiguration(server.Folder()));
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    }

    template <typename Editor>
    bool Load(Editor& editor)
    {
        editor.OnInit();
        return Pump([&] {
            editor.OnTick();
            return editor.State().loaded;
        });
    }

    std::unique_ptr<CClientConfigurationAudioSettingsDlg> OpenAudio(int client, bool debug = false)
    {
        auto editor = std::make_unique<CClientConfigurationAudioSettingsDlg>(connection, prompts, client, debug);
        EXPECT_TRUE(Load(*editor));
        return editor;
    }

    std::unique_ptr<CClientConfigurationOptionsDlg> OpenOptions(int dialogTemplate, int client)
    {
        auto editor = std::make_unique<CClientConfigurationOptionsDlg>(connection, prompts, dialogTemplate, client);
        EXPECT_TRUE(Load(*editor));
        return editor;
    }

    /** The server's record now: asked for after everything sent before. */
    template <typename Record>
    Record ServerRecord(uint16_t request, uint16_t reply, int index)
    {
        Record record{};
        const Ticket ticket = connection.Request(request, uint16_t(index), {}, reply, int16_t(index));
        TicketReply answer;
        EXPECT_TRUE(Pump([&] { return connection.Poll(ticket, &answer) == TicketStatus::Answered; }));
        std::memcpy(&record, answer.payload.data(), std::min(answer.payload.size(), sizeof record));
        return record;
    }
    AudioSettings ServerAudio(int index)
    {
        return ServerRecord<AudioSettings>(ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, CONFIGURATION_DATA_AUDIO_SETTINGS, index);
    }
    ClientOptions ServerOptions(int index)
    {
        return ServerRecord<ClientOptions>(ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, index);
    }

    /** The entry of a list whose item data is `data`; -1 when none. */
    static int IndexOf(const std::vector<ChoiceItem>& items, int data)
    {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].data == data)
                return int(i);
        return -1;
    }
};
