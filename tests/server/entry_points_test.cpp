// The request entry points: which prompt shapes post one task, which become a multitask of
// non-streaming sub-tasks, and which are refused with one 400 result and nothing left behind;
// tokenize's begin-of-text rule; cancellation.
#include "engine_fixture.h"

namespace {

using namespace server_test;

// The cases are told apart by what request_completion leaves behind: a task under the request's
// own id, sub-tasks tied to one multitask record, or an empty queue and a single error result in
// the channel.
enum class outcome { one_task, multitask, refused };

// prompt goes into the request unchanged. n_sub is read only for multitask rows, so the other rows
// leave it at 0.
struct prompt_case {
    const char * name;
    json         prompt;
    outcome      expect;
    size_t       n_sub = 0;
};

// The engine's loop is not running here, so whatever a request posts stays in the queue to be
// inspected. One engine serves all the rows, so each row has to undo what it left.
TEST(EntryPoints, PromptShapes) {
    auto engine = make_engine();
    // An array mixing strings and ids is one prompt; two or more strings, or arrays among the
    // elements, make it a list of prompts. The id rows sit on the boundary: 399 is accepted, 400
    // and -1 are refused.
    const std::vector<prompt_case> cases = {
        { "a string", "hello", outcome::one_task },
        { "an array of one string", json::array({ "hello" }), outcome::one_task },
        { "token ids", json::array({ 1, 2, 3 }), outcome::one_task },
        { "a string and a token id", json::array({ "a", 5 }), outcome::one_task },
        { "a float id, truncated", json::array({ 3.7 }), outcome::one_task },
        { "a boolean id", json::array({ true, "a" }), outcome::one_task },
        { "the last id of the vocabulary", json::array({ N_VOCAB - 1 }), outcome::one_task },
        { "two strings", json::array({ "a", "b" }), outcome::multitask, 2 },
        { "three strings", json::array({ "a", "b", "c" }), outcome::multitask, 3 },
        { "two token arrays", json::array({ json::array({ 1, 2 }), json::array({ 3 }) }), outcome::multitask, 2 },
        { "an array of strings is one prompt", json::array({ json::array({ "a", "b" }), "c" }), outcome::multitask, 2 },
        { "id -1", json::array({ -1 }), outcome::refused },
        { "id n_vocab", json::array({ N_VOCAB }), outcome::refused },
        { "id n_vocab in a sub-prompt", json::array({ json::array({ "a" }), json::array({ N_VOCAB }) }), outcome::refused },
        { "a float id beyond the vocabulary", json::array({ 1e12 }), outcome::refused },
        { "arrays nested deeper", json::array({ json::array({ "a", json::array({ "b" }) }) }), outcome::refused },
        { "a token id beside prompt arrays", json::array({ json::array({ 1 }), 2 }), outcome::refused },
        { "an object", json{ { "a", 1 }, { "b", 2 } }, outcome::refused },
        { "an object element", json::array({ "a", json{ { "x", 1 } } }), outcome::refused },
        { "null", nullptr, outcome::refused },
        { "a null element", json::array({ "a", nullptr }), outcome::refused },
        { "a number", 5, outcome::refused },
        { "a boolean", true, outcome::refused },
    };

    for (const prompt_case & c : cases) {
        const int32_t id = engine->task_queue.get_new_id();
        // Registered before the call because a refusal is answered during it, and drain looks for
        // that answer straight afterwards.
        engine->result_channel.add_waiting_task_id(id);
        // Nothing consumes the queue, so the previous row's tasks are still in it and would be
        // counted in posted.size().
        engine->task_queue.tasks.clear();
        // Streaming is asked for in each row so that the multitask branch can show it being turned
        // off for the sub-tasks.
        engine->request_completion(id, -1, { { "prompt", c.prompt }, { "stream", true } }, false, false);

        const auto & posted = engine->task_queue.tasks;
        // drain does not wait, so an accepted row yields an empty list here, where recv would wait
        // for a result that no loop is going to produce.
        std::vector<server_task_result> results = drain(*engine, id);
        switch (c.expect) {
            case outcome::one_task:
                ASSERT_EQ(posted.size(), 1u) << c.name;
                EXPECT_EQ(posted[0].id, id) << c.name;
                EXPECT_EQ(posted[0].id_multi, -1) << c.name;
                // The prompt is queued as it was sent: [3.7] is still 3.7 here, and becomes a
                // token id only when it is tokenized.
                EXPECT_EQ(posted[0].data["prompt"], c.prompt) << c.name;
                EXPECT_EQ(engine->task_queue.n_multitasks(), 0u) << c.name;
                EXPECT_TRUE(results.empty()) << c.name;
                break;
            case outcome::multitask: {
                ASSERT_EQ(posted.size(), c.n_sub) << c.name;
                ASSERT_EQ(engine->task_queue.multitasks.size(), 1u) << c.name;
                // A reference into the queue's own list, valid only until the clear at the end of
                // this branch.
                const server_task_multi & multi = engine->task_queue.multitasks[0];
                EXPECT_EQ(multi.id, id) << c.name;
                EXPECT_EQ(multi.remaining_subtasks.size(), c.n_sub) << c.name;
                for (size_t i = 0; i < posted.size(); i++) {
                    EXPECT_EQ(posted[i].id_multi, id) << c.name;
                    EXPECT_EQ(multi.remaining_subtasks.count(posted[i].id), 1u) << c.name;
                    // Sub-tasks are posted in the order of the prompts, so sub-task i holds
                    // element i.
                    EXPECT_EQ(posted[i].data["prompt"], c.prompt[i]) << c.name;
                    // body() gives the request's settings without the prompt, which each sub-task
                    // keeps in its own data.
                    EXPECT_EQ(posted[i].body()["stream"], false) << c.name;
                    EXPECT_EQ(posted[i].body().contains("prompt"), false) << c.name;
                }
                EXPECT_TRUE(results.empty()) << c.name;
                // The loop would normally retire this record. Left here, it would break the checks
                // of n_multitasks() and multitasks.size() in later rows.
                engine->task_queue.multitasks.clear();
                break;
            }
            case outcome::refused:
                // Refusal is all or nothing: when only the second sub-prompt holds a bad id, the
                // valid first one must not be queued either.
                EXPECT_TRUE(posted.empty()) << c.name;
                EXPECT_EQ(engine->task_queue.n_multitasks(), 0u) << c.name;
                ASSERT_EQ(results.size(), 1u) << c.name;
                EXPECT_TRUE(results[0].error) << c.name;
                EXPECT_EQ(results[0].data["code"], 400) << c.name;
                EXPECT_EQ(results[0].data["type"], "invalid_request_error") << c.name;
                break;
        }
        engine->result_channel.remove_waiting_task_id(id);
    }
}

// The sub-tasks of many prompts hold the rest of the request once between them, and each only its
// own prompt: splitting costs the request's size, not its size times its prompts. An answer that
// would repeat long settings for every prompt is refused before anything is posted.
TEST(EntryPoints, ManyPromptsShareTheRequest) {
    auto engine = make_engine();
    json prompts = json::array();
    // Each prompt is an array of one string, so the list is split into 20,000 sub-tasks.
    for (int i = 0; i < 20000; i++) prompts.push_back(json::array({ "a" }));
    const std::vector<std::string> stop(50, "a stop word of some length");

    const int32_t id = engine->task_queue.get_new_id();
    engine->request_completion(id, -1, { { "prompt", prompts }, { "stop", stop }, { "n_predict", 1 } }, false, false);
    const auto & posted = engine->task_queue.tasks;
    ASSERT_EQ(posted.size(), 20000u);
    // Assertions that stop the test are used in this loop, so a fault is reported once and not
    // 20,000 times.
    for (const server_task & sub : posted) {
        ASSERT_EQ(sub.shared, posted[0].shared);
        ASSERT_EQ(sub.data.size(), 1u);
    }
    EXPECT_EQ(posted[0].body()["stop"].size(), 50u);
    EXPECT_EQ(posted[0].body()["n_predict"], 1);
    // Emptied so that the checks after the second request show what that request alone posted.
    engine->task_queue.tasks.clear();
    engine->task_queue.multitasks.clear();

    // 20,000 results each holding 2,000 stop words: refused.
    const json long_stop(std::vector<std::string>(2000, std::string(40, 's')));
    engine->result_channel.add_waiting_task_id(id);
    // The stop list is 2,000 x 40 = 80,000 bytes, so 20,000 answers repeating it would come to 1.6
    // GB. The first request's 50 words of 26 bytes make 1,300 bytes, or 26 MB over all answers,
    // and are accepted.
    engine->request_completion(id, -1, { { "prompt", prompts }, { "stop", long_stop } }, false, false);
    EXPECT_TRUE(engine->task_queue.tasks.empty());
    EXPECT_EQ(engine->task_queue.n_multitasks(), 0u);
    const std::vector<server_task_result> refused = drain(*engine, id);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].data["code"], 400);
    EXPECT_NE(refused[0].data["message"].get<std::string>().find("20000 prompts"), std::string::npos);
    engine->result_channel.remove_waiting_task_id(id);
}

// An absent prompt is not treated like a null one: PromptShapes expects null to be refused at
// once, while a request without the key is queued.
TEST(EntryPoints, NoPromptIsPostedForTheLaunchToRefuse) {
    auto engine = make_engine();
    engine->request_completion(9, -1, { { "n_predict", 3 } }, false, false);
    ASSERT_EQ(engine->task_queue.tasks.size(), 1u);
    EXPECT_EQ(engine->task_queue.tasks[0].id, 9);
}

TEST(EntryPoints, CancelPostsATaskOfItsOwn) {
    auto engine = make_engine();
    engine->request_cancel(4);
    ASSERT_EQ(engine->task_queue.tasks.size(), 1u);
    const server_task & t = engine->task_queue.tasks[0];
    EXPECT_EQ(t.kind, TASK_CANCEL);
    // The request to cancel is named by id_target alone; the task's own id is a separate one and
    // must not stay at -1.
    EXPECT_EQ(t.id_target, 4);
    EXPECT_NE(t.id, -1);
    EXPECT_TRUE(t.data.is_null());
}

// Begin-of-text at most once, and only when the prompt starts with a string.
TEST(Tokenize, BeginOfTextOnceAtAStart) {
    auto engine = make_engine();
    const vemba_token bos = vemba_token_bos(engine->model);
    // a and b are taken without the begin-of-text token, because the expected lists below add it
    // by hand where it belongs.
    const std::vector<vemba_token> a = vemba_tokenize(engine->model, "the", false, true);
    const std::vector<vemba_token> b = vemba_tokenize(engine->model, "of", false, true);

    // Expected: bos, the pieces of "the", 150, the pieces of "of". The second string gets no bos
    // of its own.
    std::vector<vemba_token> want = { bos };
    want.insert(want.end(), a.begin(), a.end());
    want.push_back(150);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(engine->tokenize(json::array({ "the", 150, "of" }), true), want);

    // The flag is true here as well, but the prompt starts with an id, so no bos is added.
    want = { 150 };
    want.insert(want.end(), a.begin(), a.end());
    EXPECT_EQ(engine->tokenize(json::array({ 150, "the" }), true), want);

    EXPECT_EQ(engine->tokenize("the", false), a);
    // 3.9 is cut to 3, true is 1 and false is 0; with no string at the start there is no bos
    // either.
    EXPECT_EQ(engine->tokenize(json::array({ 3.9, true, false }), true), (std::vector<vemba_token>{ 3, 1, 0 }));
    // Control-token text in a string is read as that token.
    EXPECT_EQ(engine->tokenize("</s>", false), (std::vector<vemba_token>{ EOS_ID }));

    // tokenize takes a single prompt, so a nested array is an error here even though
    // request_completion splits one. 1e30 fits no token id and must throw, not be cast.
    for (const json & bad : { json(nullptr), json(5), json{ { "a", 1 } }, json::array({ "a", nullptr }),
                              json::array({ json::array({ 1 }) }), json::array({ 1e30 }) }) {
        EXPECT_THROW(engine->tokenize(bad, true), std::invalid_argument) << bad.dump();
    }
}

} // namespace
