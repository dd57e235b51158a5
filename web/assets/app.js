// Shows one registered document: its token comes from the page's location
// (/d/{token}), its content from the bridge's document API.
const notice = document.getElementById("notice");
const content = document.getElementById("content");

const MESSAGES = {
  "unknown-token": "This link is unknown or has expired. Ask for a new link with marl-bridge url.",
  "file-deleted": "The file behind this link is no longer available.",
};

function showError(text) {
  notice.textContent = text;
  notice.classList.add("error");
  notice.hidden = false;
  content.hidden = true;
}

async function load() {
  const match = /^\/d\/([^/]+)$/.exec(window.location.pathname);
  if (!match) {
    showError("This page needs a document link of the form /d/<token>.");
    return;
  }
  const token = match[1];
  let response;
  try {
    response = await fetch(`/api/docs/${token}`, { headers: { Accept: "application/json" } });
  } catch {
    showError("Marl Bridge is not answering. Run marl-bridge url again to restart it.");
    return;
  }
  const body = await response.json().catch(() => null);
  if (!response.ok || body === null) {
    const code = body && body.error;
    showError(MESSAGES[code] || (body && body.message) || `The document could not be loaded (${response.status}).`);
    return;
  }
  document.getElementById("doc-name").textContent = body.displayName;
  document.getElementById("doc-path").textContent = body.displayPath;
  document.title = body.displayName;
  content.textContent = body.content;
  content.hidden = false;
  notice.hidden = true;
}

load();
