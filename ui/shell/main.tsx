import { createRoot } from "react-dom/client";

import "../components/styles.css";
import { Root } from "./Root";

createRoot(document.getElementById("root")!).render(<Root />);
