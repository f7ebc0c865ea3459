import { createRoot } from "react-dom/client";

import "../components/styles.css";
import { answerWindowClose } from "./leaveGuard";
import { Root } from "./Root";

answerWindowClose();

createRoot(document.getElementById("root")!).render(<Root />);
