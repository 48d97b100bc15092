import{s as e}from"./shared-Sh4d5e6f.js";document.getElementById("root").textContent=e;
