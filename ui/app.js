const token = new URLSearchParams(location.search).get('t') || '';

async function showOutputFolder() {
  const reply = await fetch('/api/info', { headers: { 'X-Token': token } });
  if (!reply.ok) return;
  const info = await reply.json();
  document.getElementById('out').textContent = `Results are saved in ${info.outDir}`;
}

showOutputFolder();
