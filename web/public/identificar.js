document.getElementById("number").textContent = String(window.__KURLO_MONITOR_NUMBER__ || "");
