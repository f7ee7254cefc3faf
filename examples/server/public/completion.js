// The streaming completion client: posts to the server's native completion route and reads its
// answer as server-sent events.

const paramDefaults = {
  stream: true,
  n_predict: 500,
  temperature: 0.2,
  stop: ["</s>"],
};

// The generation settings of the last stream that finished.
let generation_settings = null;

// The console line for an error object {code, message, type} of the server.
function reportServerError(text) {
  let error;
  try {
    error = JSON.parse(text);
  } catch {
    console.error(`vembakit error ${text}`);
    return;
  }
  if (error && typeof error === "object" && error.error && typeof error.error === "object") {
    error = error.error;
  }
  console.error(`vembakit error [${error.code} - ${error.type}]: ${error.message}`);
}

// Yields every event of the completion stream, {data: {...}} for each "data:" record; returns
// the whole generated text. The stream ends with the record whose data has "stop" true, or
// with an error record, which is reported on the console. config.controller (an
// AbortController) stops it; config.api_url is put before the request path.
export async function* vemba(prompt, params = {}, config = {}) {
  const controller = config.controller ?? new AbortController();
  const api_url = config.api_url || "";

  // The key goes into the Authorization header only, never into the body.
  const { api_key, ...requestParams } = params;
  const completionParams = { ...paramDefaults, ...requestParams, prompt };
  const headers = {
    Connection: "keep-alive",
    "Content-Type": "application/json",
    Accept: "text/event-stream",
  };
  if (api_key) {
    headers.Authorization = `Bearer ${api_key}`;
  }

  let content = "";
  try {
    const response = await fetch(`${api_url}/completion`, {
      method: "POST",
      body: JSON.stringify(completionParams),
      headers,
      signal: controller.signal,
    });

    // A refused request (a wrong key, a bad body) answers with an error object, not a stream.
    if (!response.ok) {
      reportServerError(await response.text());
      return content;
    }

    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let leftover = "";   // the unfinished last line of the chunks read so far
    let record = {};     // the fields of the event being read
    let any = false;

    // Handles one finished event; true when the stream is over.
    const dispatch = function* () {
      const event = record;
      const had = any;
      record = {};
      any = false;
      if (!had) {
        return false;
      }
      if (event.data !== undefined) {
        event.data = JSON.parse(event.data);
        if (event.data && event.data.error !== undefined) {
          // The server's failed stream: one data record holding the error object.
          reportServerError(JSON.stringify(event.data.error));
          return true;
        }
        content += event.data.content ?? "";
        yield event;
        if (event.data.stop) {
          if (event.data.generation_settings) {
            generation_settings = event.data.generation_settings;
          }
          return true;
        }
      }
      if (event.error !== undefined) {
        reportServerError(event.error);
        return true;
      }
      return false;
    };

    for (;;) {
      const { done, value } = await reader.read();
      const text = leftover + (done ? decoder.decode() : decoder.decode(value, { stream: true }));
      const lines = text.split("\n");
      leftover = done ? "" : lines.pop();
      if (done && lines.length && lines[lines.length - 1] === "") {
        lines.pop();
      }
      for (const raw of lines) {
        const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
        if (line === "") {
          if (yield* dispatch()) {
            return content;
          }
          continue;
        }
        const match = /^([^:\s]+):\s(.*)$/.exec(line);
        if (match) {
          record[match[1]] = match[2];
          any = true;
        }
      }
      if (done) {
        // A last event without its blank line still counts.
        yield* dispatch();
        return content;
      }
    }
  } catch (e) {
    if (e.name !== "AbortError") {
      console.error("vemba error: ", e);
      throw e;
    }
  } finally {
    controller.abort();
  }
  return content;
}

// An EventTarget that dispatches "message" (detail: the record's data) for every record,
// "generation_settings" and "timings" when a record carries them, and "done" (detail:
// {content}) at the end.
export const vembaEventTarget = (prompt, params = {}, config = {}) => {
  const eventTarget = new EventTarget();
  (async () => {
    let content = "";
    try {
      for await (const chunk of vemba(prompt, params, config)) {
        if (chunk.data) {
          content += chunk.data.content ?? "";
          eventTarget.dispatchEvent(new CustomEvent("message", { detail: chunk.data }));
          if (chunk.data.generation_settings) {
            eventTarget.dispatchEvent(
              new CustomEvent("generation_settings", { detail: chunk.data.generation_settings }));
          }
          if (chunk.data.timings) {
            eventTarget.dispatchEvent(new CustomEvent("timings", { detail: chunk.data.timings }));
          }
        }
      }
    } catch {
      // already reported by vemba
    }
    eventTarget.dispatchEvent(new CustomEvent("done", { detail: { content } }));
  })();
  return eventTarget;
};

// Resolves with the whole generated text; rejects when the request fails.
export const vembaPromise = (prompt, params = {}, config = {}) => {
  return new Promise(async (resolve, reject) => {
    let content = "";
    try {
      for await (const chunk of vemba(prompt, params, config)) {
        content += chunk.data.content ?? "";
      }
      resolve(content);
    } catch (error) {
      reject(error);
    }
  });
};

// Deprecated: the older form of vemba with a callback per record.
export const vembaComplete = async (params, controller, callback) => {
  for await (const chunk of vemba(params.prompt, params, { controller })) {
    callback(chunk);
  }
};

// The generation settings of the last finished stream, else the server's defaults.
export const vembaModelInfo = async (config = {}) => {
  if (!generation_settings) {
    const api_url = config.api_url || "";
    const response = await fetch(`${api_url}/props`);
    if (!response.ok) {
      throw new Error(`${api_url}/props answered ${response.status}`);
    }
    const props = await response.json();
    generation_settings = props.default_generation_settings;
  }
  return generation_settings;
};
